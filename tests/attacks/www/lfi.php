<?php
// A page loader that includes what the request names (the classic local
// file inclusion: index.php?page=...).
$page = $_GET['page'] ?? 'home.html';
include $page;
