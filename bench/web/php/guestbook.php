<?php /* guestbook.php - the list page of examples/site/guestbook.tsp for PHP-FPM, with
   PDO SQLite on the same database file (its path from the pool's environment): the same
   statements, the 20 newest entries escaped with htmlspecialchars. */
$db = new PDO('sqlite:' . getenv('TSS_GUESTBOOK_DB'), null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->exec('CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY, name TEXT NOT NULL, message TEXT NOT NULL, posted TEXT NOT NULL)');
$total = (int)$db->query('SELECT count(*) FROM entries')->fetchColumn();
$list = $db->query('SELECT name, message, posted FROM entries ORDER BY id DESC LIMIT 20');
function h($s) { return htmlspecialchars($s, ENT_QUOTES | ENT_HTML5, 'UTF-8'); }
?><!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Guestbook</title></head>
<body>
<h1>Guestbook</h1>

<form id="sign" action="guestbook.php" method="post">
<p><label>Your name: <input type="text" id="name" name="name" maxlength="60"></label></p>
<p><label>Message: <textarea id="message" name="message" rows="3" cols="50" maxlength="1000"></textarea></label></p>
<p><button type="submit" id="submit">Sign</button></p>
</form>
<p id="total"><?= $total ?> entries<?= $total > 20 ? ', the 20 newest:' : ':' ?></p>
<ol id="entries">
<?php foreach ($list as $row) { ?><li><b class="name"><?= h($row['name']) ?></b> <small><?= h($row['posted']) ?></small>
<p class="message"><?= h($row['message']) ?></p></li>
<?php } ?></ol>
<p><a href="./">Back to the start page</a></p>
</body>
</html>
