<p class="footer">VULNLAB END</p>
