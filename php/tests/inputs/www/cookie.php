<?php
// Preferences kept in a cookie, serialized and base64-encoded.
$p = unserialize(base64_decode($_COOKIE['prefs'] ?? ''));
echo is_object($p) ? get_class($p) : 'none', "\n";
