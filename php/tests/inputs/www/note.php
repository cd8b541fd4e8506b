<?php
// Stores a note in the cache directory and includes it.
$f = __DIR__ . '/cache/note.' . getmypid() . '.php';
file_put_contents($f, "Note: " . ($_POST['note'] ?? ''));
include $f;
