<?php
// stdlib_php.php DIR - PHP's htmlspecialchars and json_decode on the inputs that
// `tssStdLib_bench --dump=DIR` wrote: the 2 KB text, and ten fields of the 10 KB
// document read after one json_decode, the two documents alternating as in the C++
// benchmark. Prints one line per measure in the benchmark's units.
$dir = $argv[1];
$html = file_get_contents("$dir/html.txt");
$docs = [file_get_contents("$dir/doc.json"), file_get_contents("$dir/doc1.json")];
$paths = array_filter(explode("\n", file_get_contents("$dir/paths.txt")));

function field($d, $path) {
  preg_match_all('/[A-Za-z0-9_]+|\[\d+\]/', $path, $m);
  foreach ($m[0] as $p) {
    $k = $p[0] === '[' ? intval(substr($p, 1, -1)) : $p;
    if (!is_array($d) || !array_key_exists($k, $d)) return '';
    $d = $d[$k];
  }
  return $d;
}

function timeit($f, $minSeconds = 1.0) {
  $n = 1;
  for (;;) {
    $t = hrtime(true);
    $f($n);
    $s = (hrtime(true) - $t) / 1e9;
    if ($s >= $minSeconds) return $s / $n;
    $n *= $s > 0.01 ? (int)ceil($minSeconds / $s * 1.2) : 10;
  }
}

$per = timeit(function ($n) use ($html) {
  for ($i = 0; $i < $n; $i++) $r = htmlspecialchars($html, ENT_QUOTES | ENT_HTML5 | ENT_SUBSTITUTE);
});
printf("php htmlspecialchars 2 KB (ENT_QUOTES)    %8.0f ns   %7.1f MB/s\n", $per * 1e9, strlen($html) / $per / 1e6);
foreach ([10, 1] as $gets) {
  $per = timeit(function ($n) use ($docs, $paths, $gets) {
    for ($i = 0; $i < $n; $i++) {
      $d = json_decode($docs[$i & 1], true);
      for ($k = 0; $k < $gets; $k++) $r = field($d, $paths[$k]);
    }
  });
  printf("php json_decode + %2d fields of 10 KB       %8.1f us\n", $gets, $per * 1e6);
}
$d = json_decode($docs[0], true);
$per = timeit(function ($n) use ($d, $paths) {
  for ($i = 0; $i < $n; $i++) for ($k = 0; $k < 10; $k++) $r = field($d, $paths[$k]);
});
printf("php 10 fields of a decoded document       %8.1f us\n", $per * 1e6);
