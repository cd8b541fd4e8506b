--TEST--
Each way around the host (long, NUL-led, array, stream, object and padded arguments, command arrays, methods) is refused as its plain form; its benign twin runs
--INI--
velk.mode=block
--FILE--
<?php
require __DIR__ . '/bypass.inc';
bypass_run();
?>
--CLEAN--
<?php
foreach (['shell.php', 'notes.php', 'notes.txt', 'bypass.php', 'bypass.log'] as $f) @unlink(__DIR__ . "/$f");
?>
--EXPECT--
1005 PHP code written                     as expected
1005 1100 spaces before the code          as expected
1005 200 KB of padding first              as expected
1005 a NUL byte first                     as expected
1005 data as an array (d[]=...)           as expected
1005 data from a stream                   as expected
1005 path padded past 1024 bytes          as expected
1005 path as an SplFileInfo               as expected
1005 written through fwrite               as expected
1005 written through SplFileObject        as expected
0    twin: text written as an array       as expected
0    twin: code written to a .txt stream  as expected
1008 downloader in a command              as expected
1008 1100 spaces first                    as expected
1008 proc_open with sh -c                 as expected
0    twin: proc_open echoes the words     as expected
1012 include of a stream wrapper          as expected
1012 the wrapper as an SplFileInfo        as expected
0    twin: own code as an SplFileInfo     as expected
1013 path traversal into include          as expected
1013 traversal padded past 1024 bytes     as expected
0    twin: own code padded                as expected
