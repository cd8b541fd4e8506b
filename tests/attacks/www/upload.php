<?php
// Stores an upload under the name the client gave (no check of the name).
$f = $_FILES['f'] ?? null;
if (!$f || $f['error'] !== UPLOAD_ERR_OK) { http_response_code(400); exit("no upload\n"); }
$dest = __DIR__ . '/uploads/' . basename($f['name']);
if (!move_uploaded_file($f['tmp_name'], $dest)) { http_response_code(500); exit("not stored\n"); }
echo "stored\n";
