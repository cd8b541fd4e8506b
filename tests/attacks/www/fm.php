<?php
// A small file manager: rename or copy a file of the site (no check of names).
$a = $_GET['a'] ?? '';
$from = __DIR__ . '/' . $_GET['from'];
$to = __DIR__ . '/' . $_GET['to'];
if ($a === 'rename') rename($from, $to);
elseif ($a === 'copy') copy($from, $to);
echo "done\n";
