Hello {{ name }}!
