<?php /* page.php - the 2 KB page of site/page.tsp for PHP-FPM: a fixed head, a table of
   20 rows made by a loop, a fixed foot. */
$title = 'Quarterly figures'; ?><!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title><?= $title ?></title>
<style>table { border-collapse: collapse } td, th { padding: 2px 8px; border: 1px solid #ccc }</style>
</head>
<body>
<h1><?= $title ?></h1>
<p>A table of twenty rows, written by a loop in the page script on every request.</p>
<table>
<tr><th>row</th><th>name</th><th>square</th><th>cube</th></tr>
<?php for ($i = 1; $i <= 20; $i++) { ?><tr><td><?= $i ?></td><td>item number <?= $i ?></td><td><?= $i * $i ?></td><td><?= $i * $i * $i ?></td></tr>
<?php } ?></table>
<p>The rows above are counted, squared and cubed by the script; the rest of the page is
plain text that the engine sends as it is. Pages like this one are what a server spends
most of its time on: a little logic, a loop, and a couple of kilobytes of markup around
it.</p>
<p>End of the page.</p>
</body>
</html>
