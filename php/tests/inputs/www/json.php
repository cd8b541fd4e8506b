<?php
// A command built from a JSON body (read after the host looked at it).
$job = json_decode(file_get_contents('php://input'), true);
system("echo " . ($job['job']['name'] ?? 'none'));
