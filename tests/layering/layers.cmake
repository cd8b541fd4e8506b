# A two-module tree with one fault of each kind the layering check reports
# (a unit cycle counts once for each unit on it: a <-> b, c <-> d).
velk_module(low DIR low SOURCES a.cpp)
velk_module(high DIR high USES low SOURCES b.cpp c.cpp d.cpp)
