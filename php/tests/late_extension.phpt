--TEST--
Functions of an extension loaded after velk are hooked, and every way of calling a hooked function is seen
--FILE--
<?php
require __DIR__ . '/helper.inc';
echo velk_case('case', 'ctype_digit("1"); call_user_func("str_rot13", "a");
    array_map("base64_decode", ["eA=="]); (new ReflectionFunction("hex2bin"))->invoke("00");
    $f = str_rot13(...); echo $f("n"), Closure::fromCallable("hex2bin")("6b"), " ";
    echo velk_status()["flow"], " "; attempt(fn() => 0);', 'block', ['extension' => 'ctype']), "\n";
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/case.php');
@unlink(__DIR__ . '/case.log');
?>
--EXPECT--
ak d|d|d|d|d|c| ran | no verdict
