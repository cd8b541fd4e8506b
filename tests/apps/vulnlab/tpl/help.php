<p>VULNLAB HELP: upload, note, macro, diag and page are the actions.</p>
