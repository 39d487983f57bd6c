<?php /* echo.php - the query page of site/echo.tsp for PHP-FPM: echoes the query field
   "q", escaped for HTML. */
$safe = htmlspecialchars(isset($_GET['q']) ? $_GET['q'] : '', ENT_QUOTES); ?><!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Echo</title></head>
<body>
<p>You asked for: <?= $safe ?></p>
</body>
</html>
