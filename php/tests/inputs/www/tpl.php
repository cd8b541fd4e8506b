<?php
// A template engine that calls the filter a template names: a template
// injection through ?t= reaches system() with the request's own command.
$t = $_GET['t'] ?? 'Hello {{ strtoupper(\'world\') }}';
echo preg_replace_callback("/\\{\\{\\s*(\\w+)\\('([^']*)'\\)\\s*\\}\\}/",
    fn($m) => call_user_func($m[1], $m[2]), $t), "\n";
