<?php
// A command built from a nested query array, an upload's client name, or a
// request header.
$part = $_GET['a']['b'][0] ?? $_FILES['f']['name'] ?? $_SERVER['HTTP_X_LABEL'] ?? 'none';
system("echo " . $part);
