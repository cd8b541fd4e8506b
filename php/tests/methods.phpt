--TEST--
Methods named by the rules are hooked like functions (in their class, in classes that inherit them, with the object as the first argument); a phar's metadata read is an unserialize step; fopen is seen with its mode, file tests with their phar:// path
--FILE--
<?php
require __DIR__ . '/helper.inc';
$phar = __DIR__ . '/meta.phar';
@unlink($phar);
// The archive, made without the extension.
$p = proc_open([PHP_BINARY, '-n', '-d', 'extension=phar.so', '-d', 'phar.readonly=0', '-r',
                '$p = new Phar($argv[1]); $p["a.txt"] = "a"; $p->setMetadata(["k" => 1]);', $phar],
               [], $pipes);
proc_close($p);
$ini = ['extension' => 'phar.so'];
$cases = [
    'method write then include' =>
        '$f = new SplFileObject("$d/gen.php", "w"); $f->fwrite("<?php echo \"gen \";");
         $f = null; attempt(fn() => include "$d/gen.php");',
    'inherited by a user class' =>
        'class W extends SplFileObject {}
         $f = new W("$d/gen.php", "w"); $f->fwrite("<?php echo \"gen \";");
         $f = null; attempt(fn() => include "$d/gen.php");',
    'twin: include without the write' =>
        'attempt(fn() => include "$d/gen.php");',
    'unserialize' => 'attempt(fn() => unserialize("a:0:{}"));',
    'phar metadata' =>
        '$p = new Phar("$d/meta.phar"); attempt(fn() => $p->getMetadata());',
    'twin: phar without its metadata' =>
        '$p = new Phar("$d/meta.phar"); attempt(fn() => count($p));',
    // Stream openers: fopen with its mode, the file tests on phar://.
    'fopen of a PHP name to write' => 'attempt(fn() => fopen("$d/gen.php", "c+"));',
    'twin: fopen of it to read' => 'attempt(fn() => @fopen("$d/gen.php", "rb"));',
    'file_exists on phar://' => 'attempt(fn() => file_exists("phar://$d/meta.phar/a.txt"));',
    'is_file on phar://' => 'attempt(fn() => is_file("phar://$d/meta.phar/a.txt"));',
    'twin: file_exists on the archive' => 'attempt(fn() => file_exists("$d/meta.phar"));',
];
foreach ($cases as $title => $code) {
    printf("%-32s %s\n", $title, velk_case('case', $code, 'block', $ini));
}
?>
--CLEAN--
<?php
foreach (['case.php', 'case.log', 'gen.php', 'meta.phar'] as $f) @unlink(__DIR__ . "/$f");
?>
--EXPECT--
method write then include        stopped | blocked 1004
inherited by a user class        stopped | blocked 1004
twin: include without the write  gen ran | no verdict
unserialize                      stopped | blocked 1020
phar metadata                    stopped | blocked 1020
twin: phar without its metadata  ran | no verdict
fopen of a PHP name to write     stopped | blocked 1021
twin: fopen of it to read        ran | no verdict
file_exists on phar://           stopped | blocked 1022
is_file on phar://               stopped | blocked 1022
twin: file_exists on the archive ran | no verdict
