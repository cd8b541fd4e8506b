--TEST--
In log mode each starter chain runs and is logged with its rule; eval alone is recorded; a benign order passes
--INI--
velk.mode=log
--FILE--
<?php
require __DIR__ . '/chains.inc';
starter_run();
?>
--CLEAN--
<?php
@array_map('unlink', glob('/tmp/velk-starter-' . md5(__DIR__ . '/log') . '/*'));
@rmdir('/tmp/velk-starter-' . md5(__DIR__ . '/log'));
?>
--EXPECT--
1001   upload then include of an image name            jpg-code ran | logged 1001 | flow i|u|
1002   upload copied to a PHP name                     ran | logged 1002 | flow r|u| | shell.php written
1003   upload stored under a PHP name                  ran | logged 1003 | flow u| | shell.php absent
1004   file written then included from /tmp            tmp-code ran | logged 1004 | flow i|w|
1005   PHP code written under a PHP name               ran | logged 1005 | flow w| | shell.php written
1011   include of PHP in an upload directory           upload-code ran | logged 1011 | flow i|
1012   include of a stream wrapper                     lib ran | logged 1012 | flow i|
1013   path traversal into include                     lib ran | logged 1013 | flow i|
1006   decoded data then eval                          evaled ran | logged 1006 | flow e|d|
1007   decoded data then assert                        error: assert ran | logged 1007 | flow a|d|
1008   downloader in a command                         ran | logged 1008 | flow S| | ran written
1009   reverse shell in a command                      ran | logged 1009 | flow S| | ran written
1014   command after an upload runs the uploaded file  ran | logged 1014 | flow s|u| | ran written
1015   decoded data passed to a command                ran | logged 1015 | flow s|d| | ran written
1010   mail with injected headers                      ran | logged 1010 | flow M| | mail.out written
1016   mail subject with injected headers              ran | logged 1016 | flow m| | mail.out written
1017   mail with sendmail options injected             ran | logged 1017 | flow m| | mail.out written
120001 eval without decoded data                       plain ran | recorded 120001 | flow e|
0      benign order                                    ran lib hello! ok | no verdict | mail.out written
