--TEST--
JSON verdict lines stay JSON whatever the script's name holds (backslash, quote, control and non-UTF-8 bytes) and decode to the exact name
--FILE--
<?php
require __DIR__ . '/helper.inc';
// (A quote cannot be tried: the log's name, given with -d, would end at it.)
foreach (['back\\slash', "tab\tnew", "ctl\x01", "latin\xe9"] as $name) {
    $res = velk_case($name, '$c = base64_decode("ZWNobyAxOw=="); attempt(function () use ($c) { eval($c); });',
                     'block', ['velk.log_format' => 'json']);
    $lines = array_filter(explode("\n", velk_log($name)));
    $ok = count($lines) > 0;
    foreach ($lines as $line) {
        $v = json_decode($line, true);
        $want = realpath(__DIR__ . "/$name.php");
        // A byte that is not UTF-8 is written as \u00XX: its code point.
        if (!preg_match('//u', $want)) $want = str_replace("\xe9", "\u{e9}", $want);
        // Every line is JSON; the verdict's script is the exact name.
        $ok = $ok && is_array($v) && (($v['type'] ?? 'verdict') !== 'verdict'
              || ($v['script'] === $want && $v['function'] === 'eval'));
    }
    printf("%-12s %s %s\n", json_encode($name, JSON_INVALID_UTF8_SUBSTITUTE), $res, $ok ? 'decodes' : 'broken: ' . implode(' / ', $lines));
    @unlink(__DIR__ . "/$name.php");
    @unlink(__DIR__ . "/$name.log");
}
?>
--EXPECT--
"back\\slash" stopped | blocked 1006 decodes
"tab\tnew"   stopped | blocked 1006 decodes
"ctl\u0001"  stopped | blocked 1006 decodes
"latin\ufffd" stopped | blocked 1006 decodes
