# The layer order of the project, lowest first: the one place it is written.
#
# Every module is one folder. A file of a module may include the headers of
# its own module and of the modules it lists under USES, nothing else; USES
# may name only modules declared above it here, so every include points
# down. The `layering` test (cmake/check_layers.cmake, run by scripts/test)
# fails on an include of a module that is higher or not declared, and on a
# source file of a module folder that is not listed under SOURCES.
#
# Sources are listed, never globbed: a new .cpp file goes into the SOURCES
# of its module here (a new test file into its program in
# cmake/velk_modules.cmake).
#
# ENGINE modules are compiled into the engine library (libvelk_engine, with
# -fno-exceptions -fno-rtti and hidden symbols); the others are the rule
# writers, the rule compiler and the tools, built on top of it.

velk_module(util DIR util ENGINE
  HEADERS include/velk/export.h include/velk/util.h
  SOURCES file.cpp memory.cpp opts.cpp paths.cpp pcre_filter.cpp pcre_image.cpp strings.cpp)

velk_module(storage DIR shared-storage ENGINE
  USES util
  HEADERS include/brp_storage.h
  SOURCES allocator.cpp front_ends.cpp inspection.cpp
          dumper/checksum.cpp dumper/dump_reader.cpp dumper/dump_writer.cpp
          dumper/mapped_dump.cpp dumper/region_file.cpp dumper/scramble.cpp)

velk_module(containers DIR containers ENGINE
  USES util storage
  HEADERS include/velk/containers.h
  SOURCES map.cpp region_allocator.cpp rev_ordered_set.cpp)

# Request state as plain data: it knows no rule database.
velk_module(context DIR context ENGINE
  USES util containers
  HEADERS include/velk/params.h include/velk/env.h include/velk/script.h
          include/velk/flow.h include/velk/log.h include/velk/counters.h include/velk/inputs.h
          include/velk/metrics.h
  SOURCES config.cpp counters.cpp env.cpp exclude.cpp flow.cpp input_shapes.cpp inputs.cpp log.cpp
          params.cpp path_facts.cpp script.cpp)

# The region-dump rule database and what joins it with request state.
velk_module(ruledb DIR ruledb ENGINE
  USES util storage containers context
  HEADERS include/velk/records.h include/velk/whitelist.h
  SOURCES loader.cpp region_check.cpp ruledb.cpp script_rules.cpp whitelist.cpp)

# Region-form checks and the verdict code both forms share.
velk_module(detection DIR detection ENGINE
  USES util containers context ruledb
  HEADERS include/velk/detection.h
  SOURCES chain_check.cpp danger.cpp file_queries.cpp heuristics.cpp param_check.cpp
          regex.cpp result.cpp rule_match.cpp script_recognizer.cpp stored_regex.cpp targets.cpp)

# The flat database and its checks.
velk_module(flatdb DIR flatdb ENGINE
  USES util containers context ruledb detection
  HEADERS include/velk/flatdb.h
  SOURCES checks.cpp flatdb.cpp scan.cpp validate.cpp)

# Host-facing entry points that choose between the two database forms.
velk_module(entry DIR entry ENGINE
  USES util storage containers context ruledb detection flatdb
  HEADERS include/velk/loader.h include/velk/entry.h include/velk_engine.h
  SOURCES checks.cpp loader.cpp verify_installed.cpp)

# The files a request wrote, remembered across requests and workers (an
# LMDB environment). Not part of the engine library: the engine never reads
# it; the PHP host records and looks up, and velk_rules lists and clears.
# It stands on LMDB (and util's export marker) and is compiled with the engine's flags, since it
# runs inside every PHP worker.
velk_module(provenance DIR provenance
  USES util
  HEADERS include/velk/provenance.h
  SOURCES store.cpp)

# Writers of every rule-file format (a library for the rule compiler, the
# tests, the benchmarks, the fuzz seeds and the demo).
velk_module(rulewriter DIR rulewriter
  USES util storage containers ruledb flatdb
  SOURCES config_writer.cpp demo_rules.cpp feature_rules.cpp flat_writer.cpp pcre_blob.cpp
          rule_db_writer.cpp script_rules_writer.cpp twin_region.cpp whitelist_writer.cpp)

# The safe installer of compiled rule sets (build-side): staging, checks,
# the one-step generation switch, rollback and status.
velk_module(installer DIR installer
  USES util storage containers context ruledb detection flatdb entry rulewriter
  SOURCES install.cpp install_files.cpp)

# The rule compiler (build-side) and the velk_rules command line.
velk_module(compiler DIR compiler
  USES util storage containers context ruledb detection flatdb entry provenance rulewriter installer
  SOURCES backtrack.cpp build.cpp cases.cpp diff.cpp flat.cpp logscan.cpp main.cpp metrics.cpp
          provenance_cmd.cpp run.cpp source.cpp)

velk_module(tool DIR tool
  USES util entry rulewriter
  SOURCES demo.cpp velk_flow_check.cpp)

# The PHP extension (its own build, php/build.sh, against the engine's public
# header and the provenance store's) and the rule writer of its tests.
velk_module(php DIR php
  USES provenance rulewriter
  SOURCES velk.c velk_args.c velk_hooks.c velk_inputs.c velk_provenance.c velk_reload.c velk_request.c
          velk_seams.c velk_settings.c velk_status.c velk_log.c velk_verdict.c tests/write_rules.cpp)
