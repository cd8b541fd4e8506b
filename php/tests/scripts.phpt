--TEST--
Per-script and request-start rules fire only for their script; a white-listed script passes its rule (later rules still apply)
--FILE--
<?php
require __DIR__ . '/helper.inc';
$rename = 'touch("$d/r.txt"); attempt(fn() => rename("$d/r.txt", "$d/r2.txt"));';
$eval = '$c = base64_decode("ZWNobyAiZXZhbGVkICI7"); attempt(function () use ($c) { eval($c); });';
$any = 'attempt(fn() => str_rot13("a"));';
foreach ([['per_script', $rename], ['case', $rename], ['whitelisted', $eval], ['case', $eval],
          ['refused', $any], ['case', $any]]
         as [$script, $code]) {
    printf("%-12s %s\n", $script, velk_case($script, $code));
}
?>
--CLEAN--
<?php
foreach (['per_script', 'whitelisted', 'refused', 'case'] as $f) {
    @unlink(__DIR__ . "/$f.php");
    @unlink(__DIR__ . "/$f.log");
}
@unlink(__DIR__ . '/r.txt');
@unlink(__DIR__ . '/r2.txt');
?>
--EXPECT--
per_script   stopped | blocked 2001
case         ran | no verdict
whitelisted  evaled ran | recorded 120001
case         stopped | blocked 1006
refused      stopped | blocked 3001
case         ran | no verdict
