<?php /* session.php - the session page of site/session.tsp for PHP-FPM: starts the
   session (its cookie is named like the tss one, so session.lua keeps one per
   connection), counts the requests of the session and prints the count. */
session_start();
$count = isset($_SESSION['count']) ? $_SESSION['count'] : 0;
$_SESSION['count'] = $count + 1; ?><!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Session</title></head>
<body>
<p>Session <?= session_id() ?>: request <?= $count + 1 ?> of this session.</p>
</body>
</html>
