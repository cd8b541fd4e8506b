/* velk_args.c - argument views of one hooked call. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdio.h>

#include <php.h>
#include <zend_smart_str.h>

#include <velk_engine.h>

#include "velk_args.h"

static void velk_add_arg(zval *v) {
  char buf[32];
  ZVAL_DEREF(v);
  switch (Z_TYPE_P(v)) {
    case IS_STRING:
      velk_add_func_param_new(Z_STRVAL_P(v), Z_STRLEN_P(v));
      return;
    case IS_LONG: {
      int n = snprintf(buf, sizeof buf, ZEND_LONG_FMT, Z_LVAL_P(v));
      velk_add_func_param_new(buf, (uint64_t)n);
      return;
    }
    case IS_DOUBLE: {
      smart_str s = {0};
      smart_str_append_double(&s, Z_DVAL_P(v), (int)EG(precision), false);
      smart_str_0(&s);
      velk_add_func_param_new(ZSTR_VAL(s.s), ZSTR_LEN(s.s));
      smart_str_free(&s);
      return;
    }
    case IS_TRUE:
      velk_add_func_param_new("1", 1);
      return;
    default:
      velk_add_func_param_new("", 0);
      return;
  }
}

void velk_args_fill(const char *name, zval *args, uint32_t argc) {
  (void)name;
  velk_free_func_params_new();
  for (uint32_t i = 0; i < argc && i < VELK_PARAM_SLOT_COUNT; i++) velk_add_arg(&args[i]);
}

void velk_args_release(void) {}
