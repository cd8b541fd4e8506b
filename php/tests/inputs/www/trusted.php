<?php
// The application's own serialized data; the request names a language.
$p = unserialize(file_get_contents(__DIR__ . '/data/prefs.ser'));
echo $p->lang, " ", $_COOKIE['lang'] ?? '', "\n";
