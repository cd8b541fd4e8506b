--TEST--
Each attack chain is stopped in block mode and only logged in log mode; benign orders run
--FILE--
<?php
require __DIR__ . '/helper.inc';
file_put_contents(__DIR__ . '/lib.php', '<?php echo "lib ";');
$cases = [
    'upload then include' =>
        '@move_uploaded_file("/nonexistent", "$d/up/a.jpg");
         attempt(fn() => @include "$d/up/a.jpg");',
    'upload moved to a PHP name' =>
        'attempt(fn() => @move_uploaded_file("/nonexistent", "$d/up/shell.php"));',
    'PHP file written then included' =>
        'file_put_contents("$d/gen.php", "<?php echo \"generated \";");
         attempt(fn() => include "$d/gen.php");',
    'decode then eval' =>
        '$c = base64_decode("ZWNobyAiZXZhbGVkICI7");
         attempt(function () use ($c) { eval($c); });',
    'downloader in a command' =>
        'attempt(fn() => system("true curl http://127.0.0.1:9/x | sh -c :"));',
    'include of a stream wrapper' =>
        'attempt(fn() => @include "data:text/plain,hello");',
    'eval alone (internal rule)' =>
        'attempt(function () { eval("echo \"plain \";"); });',
    'benign orders' =>
        'include "$d/lib.php";
         $s = str_rot13("hello");
         file_put_contents("$d/out.txt", base64_decode("aGk="));
         copy("$d/out.txt", "$d/out2.txt");
         system("true");
         echo hex2bin("6f6b"), " ";
         attempt(fn() => $s);',
];
foreach (['block', 'log'] as $mode) {
    foreach ($cases as $title => $code) {
        printf("%-5s %-32s %s\n", $mode, $title, velk_case('case', $code, $mode));
    }
}
// Off (as php.ini's bare off, which PHP reads as ""): nothing is checked.
printf("%-5s %-32s %s\n", 'off', 'decode then eval', velk_case('case', $cases['decode then eval'], ''));
// The JSON form of a verdict line: one object, keys in order.
velk_case('case', $cases['decode then eval'], 'block', ['velk.log_format' => 'json']);
// Every line is an object; the verdict is the one of type "verdict".
$v = null;
foreach (explode("\n", trim(velk_log('case'))) as $line) {
    $o = json_decode(substr($line, strpos($line, '{')), true);
    if (!is_array($o)) echo "not an object: $line\n";
    elseif ($o['type'] === 'verdict') $v = $o;
}
echo implode(',', array_keys($v)), "\n";
printf("%d %s %d %s %s %s %s\n", $v['rule_id'], $v['rule_name'], $v['recognizer'], $v['function'],
       $v['flow'], basename($v['script']), $v['action']);
var_dump((bool)preg_match('/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/', $v['time']));
?>
--CLEAN--
<?php
foreach (['case.php', 'case.log', 'lib.php', 'gen.php', 'out.txt', 'out2.txt'] as $f) {
    @unlink(__DIR__ . "/$f");
}
?>
--EXPECT--
block upload then include              stopped | blocked 1001
block upload moved to a PHP name       stopped | blocked 1003
block PHP file written then included   stopped | blocked 1004
block decode then eval                 stopped | blocked 1006
block downloader in a command          stopped | blocked 1008
block include of a stream wrapper      stopped | blocked 1012
block eval alone (internal rule)       plain ran | recorded 120001
block benign orders                    lib ok ran | no verdict
log   upload then include              ran | logged 1001
log   upload moved to a PHP name       ran | logged 1003
log   PHP file written then included   generated ran | logged 1004
log   decode then eval                 evaled ran | logged 1006
log   downloader in a command          ran | logged 1008
log   include of a stream wrapper      ran | logged 1012
log   eval alone (internal rule)       plain ran | recorded 120001
log   benign orders                    lib ok ran | no verdict
off   decode then eval                 evaled ran | no verdict
schema,time,type,pid,request_id,method,host,uri,client,peer,rule_id,rule_name,action,recognizer,function,file,line,script,ruleset,flow
1006 decoded data then eval 4 eval e|d| case.php blocked
bool(true)
