<?php
// A calculator that evaluates what it is sent.
echo eval('return ' . ($_POST['expr'] ?? '0') . ';'), "\n";
