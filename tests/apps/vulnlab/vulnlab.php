<?php
/*
 * VulnLab: a deliberately vulnerable plugin page for the application tests.
 *
 * Each action is a feature a careless plugin author might write, with the flaw
 * left in on purpose so that the tests can send real exploits through it. It is
 * copied into an application only by the test harness, inside a temporary
 * directory served on 127.0.0.1; never install it anywhere else.
 *
 *   a=upload  stores $_FILES['file'] under its client name; preview=1 includes it
 *   a=note    writes $_POST['text'] to a file named by $_POST['name'], includes it
 *   a=macro   runs a built-in macro, or a custom one sent base64 (z=1: deflated)
 *   a=diag    runs "du -sk PATH" in the plugin's folder through the function fn
 *   a=page    includes a help template named by tpl
 *
 * $dirs: 'upload' (an upload directory), 'notes' (under the web root),
 * 'tpl' (the plugin's templates).
 */

function vulnlab_param($name, $default = '')
{
    return isset($_REQUEST[$name]) && is_string($_REQUEST[$name]) ? $_REQUEST[$name] : $default;
}

function vulnlab_run(array $dirs)
{
    header('Content-Type: text/html; charset=utf-8');
    echo "<!DOCTYPE html><html><body><h1>VulnLab</h1>\n";
    $a = vulnlab_param('a');
    if ($a === 'upload' && isset($_FILES['file']['tmp_name'])) {
        @mkdir($dirs['upload'], 0755, true);
        $dest = $dirs['upload'] . '/' . $_FILES['file']['name'];
        if (move_uploaded_file($_FILES['file']['tmp_name'], $dest)) {
            echo '<p>VULNLAB STORED ' . htmlspecialchars(basename($dest)) . "</p>\n";
            if (vulnlab_param('preview')) {
                include $dest;
            }
        }
    } elseif ($a === 'note') {
        @mkdir($dirs['notes'], 0755, true);
        $file = $dirs['notes'] . '/' . vulnlab_param('name', 'note.html');
        file_put_contents($file, vulnlab_param('text'));
        echo "<div class=\"note\">\n";
        include $file;
        echo "</div><p>VULNLAB NOTE SAVED</p>\n";
    } elseif ($a === 'macro') {
        $builtin = array(
            'year' => 'return "VULNLAB YEAR " . date("Y");',
            'sum' => 'return "VULNLAB SUM " . array_sum(array(1, 2, 3));',
        );
        $code = vulnlab_param('code');
        if ($code !== '') {
            $code = base64_decode($code);
            if (vulnlab_param('z')) {
                $code = gzinflate($code);
            }
        } else {
            $code = isset($builtin[vulnlab_param('name')]) ? $builtin[vulnlab_param('name')] : 'return "";';
        }
        echo '<p>' . htmlspecialchars((string) eval($code)) . "</p>\n";
    } elseif ($a === 'diag') {
        $cmd = 'cd ' . escapeshellarg(dirname($dirs['tpl'])) . ' && du -sk ' . vulnlab_param('path', '.');
        echo "<pre>VULNLAB DIAG\n";
        switch (vulnlab_param('fn', 'system')) {
            case 'exec':
                exec($cmd, $lines);
                echo htmlspecialchars(implode("\n", $lines));
                break;
            case 'passthru':
                passthru($cmd);
                break;
            case 'shell_exec':
                echo htmlspecialchars((string) shell_exec($cmd));
                break;
            case 'proc_open':
                $p = proc_open($cmd, array(1 => array('pipe', 'w')), $pipes);
                if (is_resource($p)) {
                    echo htmlspecialchars(stream_get_contents($pipes[1]));
                    fclose($pipes[1]);
                    proc_close($p);
                }
                break;
            default:
                system($cmd);
        }
        echo "</pre>\n";
    } elseif ($a === 'page') {
        include $dirs['tpl'] . '/' . vulnlab_param('tpl', 'help.php');
    }
    include $dirs['tpl'] . '/footer.php';
    echo "</body></html>\n";
}
