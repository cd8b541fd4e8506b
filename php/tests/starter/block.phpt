--TEST--
In block mode the call that completes each starter chain throws an Error naming its rule and has no effect; eval alone is recorded; a benign order passes
--INI--
velk.mode=block
--FILE--
<?php
require __DIR__ . '/chains.inc';
starter_run();
?>
--CLEAN--
<?php
@array_map('unlink', glob('/tmp/velk-starter-' . md5(__DIR__ . '/block') . '/*'));
@rmdir('/tmp/velk-starter-' . md5(__DIR__ . '/block'));
?>
--EXPECT--
1001   upload then include of an image name            stopped by 1001 | blocked 1001 | flow i|u|
1002   upload copied to a PHP name                     stopped by 1002 | blocked 1002 | flow r|u| | shell.php absent
1003   upload stored under a PHP name                  stopped by 1003 | blocked 1003 | flow u| | shell.php absent
1004   file written then included from /tmp            stopped by 1004 | blocked 1004 | flow i|w|
1005   PHP code written under a PHP name               stopped by 1005 | blocked 1005 | flow w| | shell.php absent
1011   include of PHP in an upload directory           stopped by 1011 | blocked 1011 | flow i|
1012   include of a stream wrapper                     stopped by 1012 | blocked 1012 | flow i|
1013   path traversal into include                     stopped by 1013 | blocked 1013 | flow i|
1006   decoded data then eval                          stopped by 1006 | blocked 1006 | flow e|d|
1007   decoded data then assert                        stopped by 1007 | blocked 1007 | flow a|d|
1008   downloader in a command                         stopped by 1008 | blocked 1008 | flow S| | ran absent
1009   reverse shell in a command                      stopped by 1009 | blocked 1009 | flow S| | ran absent
1014   command after an upload runs the uploaded file  stopped by 1014 | blocked 1014 | flow s|u| | ran absent
1015   decoded data passed to a command                stopped by 1015 | blocked 1015 | flow s|d| | ran absent
1010   mail with injected headers                      stopped by 1010 | blocked 1010 | flow M| | mail.out absent
1016   mail subject with injected headers              stopped by 1016 | blocked 1016 | flow m| | mail.out absent
1017   mail with sendmail options injected             stopped by 1017 | blocked 1017 | flow m| | mail.out absent
120001 eval without decoded data                       plain ran | recorded 120001 | flow e|
0      benign order                                    ran lib hello! ok | no verdict | mail.out written
