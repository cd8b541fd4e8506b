<?php
// A network tool: looks a host name up with a shell command.
$h = $_GET['host'] ?? 'localhost';
system('getent hosts ' . $h);
