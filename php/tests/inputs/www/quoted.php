<?php
// The same command with the parameter quoted for the shell.
system("echo " . escapeshellarg($_GET['host'] ?? 'localhost'));
