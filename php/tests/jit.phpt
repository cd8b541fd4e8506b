--TEST--
With opcache's JIT on (tracing and function), the JIT stays enabled and every include and eval of hot, JIT-compiled code is seen
--SKIPIF--
<?php
$ext = ini_get('extension_dir') . '/opcache.so';
if (!file_exists($ext)) die('skip opcache.so not installed');
?>
--FILE--
<?php
require __DIR__ . '/helper.inc';
// A hot function: each call includes a stream wrapper (rule 1012, logged in
// log mode) and evals (rule 120001, recorded). N of N must be seen.
$n = 2000;
$code = '
function hot($i) {
    eval("\$x = $i;");
    @include "data:text/plain,x";
    return $x;
}
$s = 0;
for ($i = 0; $i < ' . $n . '; $i++) $s += hot($i);
$st = opcache_get_status(false);
$jit = $st["jit"] ?? [];
echo "sum $s jit ", ($jit["enabled"] ?? false) && ($jit["on"] ?? false) ? "on" : "off",
     " compiled ", ($jit["buffer_size"] ?? 0) > ($jit["buffer_free"] ?? 0) ? "yes" : "no", " ";
attempt(fn() => 0);';
foreach (['tracing', 'function'] as $jit) {
    $out = velk_case('jit', $code, 'log', [
        'zend_extension' => 'opcache.so', 'opcache.enable_cli' => '1', 'opcache.jit' => $jit,
        'opcache.jit_buffer_size' => '16M', 'opcache.jit_hot_func' => '1',
        'opcache.jit_hot_loop' => '1',
    ]);
    printf("%-8s %s\n", $jit, $out);
}
--EXPECT--
tracing  sum 1999000 jit on compiled yes ran | recorded 120001 x2000, logged 1012 x2000
function sum 1999000 jit on compiled yes ran | recorded 120001 x2000, logged 1012 x2000
