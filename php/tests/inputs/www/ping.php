<?php
// A command built from a query parameter, as it is.
system("echo " . ($_GET['host'] ?? 'localhost'));
