# A two-module tree with one fault of each kind the layering check reports.
velk_module(low DIR low SOURCES a.cpp)
velk_module(high DIR high USES low SOURCES b.cpp)
