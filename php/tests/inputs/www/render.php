<?php
// A Twig/Blade-style cache: the application's own template compiled to PHP
// code, written to the cache and included; the request only fills it in.
$src = file_get_contents(__DIR__ . '/tpl/hello.tpl');
$code = str_replace('{{ name }}', '<?php echo htmlspecialchars($name); ?>', $src);
$cached = __DIR__ . '/cache/hello.' . getmypid() . '.php';
file_put_contents($cached, $code);
$name = $_GET['name'] ?? 'world';
include $cached;
