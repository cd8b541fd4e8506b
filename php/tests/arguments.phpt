--TEST--
Arguments of every type reach the checks without running PHP code; a stopped call leaves PHP clean
--FILE--
<?php
require __DIR__ . '/helper.inc';
$prelude = 'class T { function __construct(public string $s) {}
                     function __toString(): string { echo "toString "; return $this->s; } }
            $f = fopen("php://memory", "r");
            $r = "x"; $ref = &$r;';
$cases = [
    // The destination is only a PHP name once converted: the hook must not
    // convert it (PHP itself does, after the check).
    'object with __toString' => 'attempt(fn() => @move_uploaded_file("/nonexistent", new T("a.php")));',
    'every other type' =>
        'foreach ([1, 2.5, -0.0, 1e100, NAN, true, false, null, [1, "a"], $f, $ref] as $v) {
             try { @move_uploaded_file("/nonexistent", $v); @str_rot13($v); } catch (TypeError $e) {}
         } attempt(fn() => 0);',
    'a 1 MiB argument is seen whole' =>
        'attempt(fn() => @move_uploaded_file("/nonexistent", str_repeat("a", 1 << 20) . ".php"));',
    // A user stream wrapper's methods are PHP code: the check reads no data
    // from such a stream (no tell or seek), PHP itself then does.
    'data from a user stream' =>
        'class V { public $context; private $done = false;
                   function stream_open($p, $m, $o, &$op) { return true; }
                   function stream_read($n) { echo "read "; if ($this->done) return ""; $this->done = true; return "x"; }
                   function stream_eof() { return $this->done; }
                   function stream_tell() { echo "tell "; return 0; }
                   function stream_seek($o, $w) { echo "seek "; return true; }
                   function stream_stat() { return []; } }
         stream_wrapper_register("vv", "V");
         attempt(fn() => file_put_contents("$d/u.txt", fopen("vv://x", "r")));',
    // mail() itself refuses them, after the check.
    'eleven arguments' =>
        'attempt(fn() => @mail("a@b", "s", "m", "", "", "", "", "", "", "", "shell.php"));',
    'a stopped eval of an object does not convert it' =>
        'base64_decode("eA=="); attempt(function () { eval(new T("echo 1;")); });',
    // Stopped includes and evals of temporaries, over and over: their
    // operands are freed, and the script goes on normally afterwards.
    'stopped calls free their operands' =>
        '$m = memory_get_usage();
         for ($i = 0; $i < 2000; $i++) {
             $c = base64_decode("ZWNobyAxOw==");
             try { eval($c . str_repeat(" ", 100)); } catch (Error $e) {}
             try { include "data:text/plain," . str_repeat("x", 100); } catch (Error $e) {}
         }
         unset($e);
         echo memory_get_usage() - $m < 16384 ? "clean " : "leaked ", strlen(str_rot13("abc")), " ";
         attempt(fn() => 0);',
];
foreach ($cases as $title => $code) {
    printf("%-48s %s\n", $title, velk_case('case', $prelude . $code));
}
?>
--CLEAN--
<?php
@unlink(__DIR__ . '/case.php');
@unlink(__DIR__ . '/case.log');
@unlink(__DIR__ . '/u.txt');
?>
--EXPECT--
object with __toString                           toString ran | no verdict
every other type                                 ran | no verdict
a 1 MiB argument is seen whole                   stopped | blocked 1003
data from a user stream                          read read ran | no verdict
eleven arguments                                 stopped | no verdict
a stopped eval of an object does not convert it  stopped | blocked 1006
stopped calls free their operands                clean 3 ran | blocked 1006 x2000, blocked 1012 x2000
