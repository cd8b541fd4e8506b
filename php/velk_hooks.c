/* velk_hooks.c - hooking internal functions and ZEND_INCLUDE_OR_EVAL. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <string.h>

#include <php.h>
#include <zend_exceptions.h>
#include <zend_extensions.h>

#include <velk_engine.h>

#include "php_velk.h"
#include "velk_args.h"
#include "velk_hooks.h"
#include "velk_log.h"
#include "velk_status.h"
#include "velk_reload.h"
#include "velk_seams.h"
#include "velk_verdict.h"

/* Set by a request-start verdict in block mode: every hooked call of the
 * request is stopped. */
static bool velk_request_blocked = false;

/* One hooked internal function or method. */
typedef struct velk_hook {
  zend_internal_function *fn;
  zif_handler orig;
  char *name;                   /* the name the check is asked with (owned) */
  char code[3];                 /* letter, marker, parameter-check digit */
  const velk_pd_function *flat; /* its record in flat mode, else NULL */
  bool active;                  /* hooked by the rules in use */
  bool method;                  /* runs on an object: slot 0 is the object */
  bool was_active;              /* hooked before the reload (velk_hooks_mark) */
} velk_hook;

/* Methods that run a step of their own inside them: PHP unserializes a
 * phar's metadata itself when getMetadata is called, so that call is an
 * unserialize step (with the archive as its argument) whenever the rules
 * name unserialize and not the method itself. */
static const char *const velk_unserialize_methods[] = {
    "Phar::getMetadata",
    "PharData::getMetadata",
    "PharFileInfo::getMetadata",
};

/* Every function ever hooked, by its zend_function address. A record stays
 * when a reload unhooks its function: a copy made while it was hooked (a
 * closure made from it keeps the handler it had) still reaches the original
 * handler through it. */
static HashTable velk_hooks;
static bool velk_hooks_ready = false;

/* The kinds of ZEND_INCLUDE_OR_EVAL, by the value of extended_value. */
typedef struct velk_op_hook {
  const char *name;
  uint32_t kind;
  bool hooked;
  char code[3];
  const velk_pd_function *flat;
} velk_op_hook;

static velk_op_hook velk_op_hooks[] = {
    {"eval", ZEND_EVAL, false, {0}, NULL},
    {"include", ZEND_INCLUDE, false, {0}, NULL},
    {"include_once", ZEND_INCLUDE_ONCE, false, {0}, NULL},
    {"require", ZEND_REQUIRE, false, {0}, NULL},
    {"require_once", ZEND_REQUIRE_ONCE, false, {0}, NULL},
};
#define VELK_OP_HOOK_COUNT (sizeof velk_op_hooks / sizeof velk_op_hooks[0])

static user_opcode_handler_t velk_prev_include_handler = NULL;
static bool velk_include_handler_set = false;
static zend_result (*velk_prev_post_startup)(void) = NULL;

static ZEND_NAMED_FUNCTION(velk_hooked_call);
static void velk_hook_name(const char *name, const char *check_name, const char c[3],
                           const velk_pd_function *flat);

/* unserialize's code in the rules in use, for the implicit steps. */
static bool velk_unserialize_seen = false;
static char velk_unserialize_code[3];
static const velk_pd_function *velk_unserialize_flat = NULL;

static void velk_hook_dtor(zval *zv) {
  velk_hook *h = Z_PTR_P(zv);
  pefree(h->name, 1);
  pefree(h, 1);
}

static void velk_hook_one(const char *name, const struct velk_func_code *code, int32_t hooked,
                          int32_t extra, const velk_pd_function *flat) {
  (void)extra;
  if (!hooked || name == NULL || *name == '\0') return;
  char c[3];
  if (code != NULL) {
    c[0] = code->letter;
    c[1] = code->marker;
    c[2] = code->check;
  } else if (flat != NULL) {
    velk_pd_database_make_info(flat, c);
  } else {
    return;
  }
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    if (strcmp(velk_op_hooks[i].name, name) == 0) {
      velk_op_hooks[i].hooked = true;
      memcpy(velk_op_hooks[i].code, c, 3);
      velk_op_hooks[i].flat = flat;
      return;
    }
  }
  if (strcmp(name, "unserialize") == 0) {
    velk_unserialize_seen = true;
    memcpy(velk_unserialize_code, c, 3);
    velk_unserialize_flat = flat;
  }
  velk_hook_name(name, name, c, flat);
}

/* Hooks one internal function under its handler; the record is made the
 * first time the function is hooked and kept (see velk_hooks). */
static void velk_hook_fn(zend_function *fn, const char *check_name, const char c[3],
                         const velk_pd_function *flat, bool method) {
  if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) return;
  velk_hook *h = zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)fn);
  if (h == NULL) {
    h = pemalloc(sizeof *h, 1);
    h->fn = &fn->internal_function;
    h->orig = fn->internal_function.handler;
    h->name = NULL;
    h->active = false;
    zend_hash_index_add_new_ptr(&velk_hooks, (zend_ulong)(uintptr_t)fn, h);
  }
  if (h->active) return; /* named twice */
  if (h->name == NULL || strcmp(h->name, check_name) != 0) {
    pefree(h->name, 1);
    h->name = pestrdup(check_name, 1);
  }
  memcpy(h->code, c, 3);
  h->flat = flat;
  h->active = true;
  h->method = method;
  fn->internal_function.handler = velk_hooked_call;
}

/* Hooks what a dictionary name names: a function, or a method
 * ("Class::method", either case). A method is hooked in its class and in
 * every internal class that inherits it (their copies were made at
 * startup, with the handler of then); user classes declared later copy
 * the hooked handler. */
static void velk_hook_name(const char *name, const char *check_name, const char c[3],
                           const velk_pd_function *flat) {
  const char *sep = strstr(name, "::");
  if (sep == NULL) {
    velk_hook_fn(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)), check_name, c,
                 flat, false);
    return;
  }
  zend_string *cls = zend_string_init(name, (size_t)(sep - name), 0);
  zend_string *meth = zend_string_init(sep + 2, strlen(sep + 2), 0);
  zend_class_entry *ce = zend_hash_find_ptr_lc(CG(class_table), cls);
  zend_function *decl = ce != NULL ? zend_hash_find_ptr_lc(&ce->function_table, meth) : NULL;
  if (decl != NULL && decl->type == ZEND_INTERNAL_FUNCTION) {
    zif_handler orig = decl->internal_function.handler;
    velk_hook *known = zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)decl);
    if (known != NULL) orig = known->orig;
    zend_class_entry *sub;
    ZEND_HASH_FOREACH_PTR(CG(class_table), sub) {
      if (sub->type != ZEND_INTERNAL_CLASS || !instanceof_function(sub, ce)) continue;
      zend_function *f = zend_hash_find_ptr_lc(&sub->function_table, meth);
      if (f == NULL || f->type != ZEND_INTERNAL_FUNCTION) continue;
      velk_hook *h = zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)f);
      /* Only copies of the same method, not an override. */
      if ((h != NULL ? h->orig : f->internal_function.handler) != orig) continue;
      velk_hook_fn(f, check_name, c, flat, !(f->common.fn_flags & ZEND_ACC_STATIC));
    }
    ZEND_HASH_FOREACH_END();
  }
  zend_string_release(cls);
  zend_string_release(meth);
}

/* The implicit steps: hooked with the code of the step they hide, unless
 * the rules name the method itself (it is hooked under its own name then,
 * already). */
static void velk_hook_implicit(void) {
  if (!velk_unserialize_seen) return;
  for (size_t i = 0; i < sizeof velk_unserialize_methods / sizeof velk_unserialize_methods[0]; i++)
    velk_hook_name(velk_unserialize_methods[i], "unserialize", velk_unserialize_code,
                   velk_unserialize_flat);
}

void velk_hooks_unhook_all(void) {
  if (!velk_hooks_ready) return;
  velk_hook *h;
  ZEND_HASH_FOREACH_PTR(&velk_hooks, h) {
    h->fn->handler = h->orig;
    h->active = false;
    h->flat = NULL;
  }
  ZEND_HASH_FOREACH_END();
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    velk_op_hooks[i].hooked = false;
    velk_op_hooks[i].flat = NULL;
  }
}

void velk_hooks_mark(void) {
  if (!velk_hooks_ready) return;
  velk_hook *h;
  ZEND_HASH_FOREACH_PTR(&velk_hooks, h) { h->was_active = h->active; }
  ZEND_HASH_FOREACH_END();
}

bool velk_hooks_resolve(void) {
  if (!velk_hooks_ready) return false;
  velk_hooks_unhook_all();
  velk_unserialize_seen = false;
  if (velk_loaded) {
    velk_func_foreach(velk_hook_one);
    velk_hook_implicit();
  }
  bool added = false;
  velk_hook *h;
  ZEND_HASH_FOREACH_PTR(&velk_hooks, h) {
    if (h->active && !h->was_active) added = true;
    h->was_active = h->active;
  }
  ZEND_HASH_FOREACH_END();
  return added;
}

/* Whether opcache's JIT may have compiled code: it calls the internal
 * functions it knows by the handler they had when it compiled them, so a
 * function hooked later is not seen there. */
static bool velk_jit_in_use(void) {
  if (zend_hash_str_find_ptr(CG(function_table), "opcache_reset", sizeof "opcache_reset" - 1) ==
      NULL)
    return false;
  if (zend_ini_long("opcache.jit_buffer_size", sizeof "opcache.jit_buffer_size" - 1, 0) <= 0)
    return false;
  const char *jit = zend_ini_string("opcache.jit", sizeof "opcache.jit" - 1, 0);
  return jit == NULL || (strcmp(jit, "disable") != 0 && strcmp(jit, "off") != 0 &&
                         strcmp(jit, "0") != 0 && *jit != '\0');
}

void velk_hooks_recompile_if_jit(void) {
  if (!velk_jit_in_use()) return;
  zval fname, ret;
  ZVAL_STRING(&fname, "opcache_reset");
  ZVAL_UNDEF(&ret);
  bool ok = call_user_function(NULL, NULL, &fname, &ret, 0, NULL) == SUCCESS && Z_TYPE(ret) == IS_TRUE;
  zval_ptr_dtor(&fname);
  zval_ptr_dtor(&ret);
  if (ok) {
    velk_log_notice_event("opcache_reset",
                          "the new rules hook functions that JIT-compiled code may call directly; "
                          "opcache reset, every script is compiled again",
                          NULL);
  } else {
    velk_log_alert("opcache_reset_failed",
                   "the new rules hook functions that JIT-compiled code may call directly, and "
                   "opcache_reset() failed (opcache.restrict_api?): restart php-fpm");
  }
}

zend_long velk_hooks_count(void) {
  zend_long hooked = 0;
  if (velk_hooks_ready) {
    velk_hook *h;
    ZEND_HASH_FOREACH_PTR(&velk_hooks, h) { hooked += h->active; }
    ZEND_HASH_FOREACH_END();
  }
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) hooked += velk_op_hooks[i].hooked;
  return hooked;
}

void velk_hooks_request_start(void) { velk_request_blocked = false; }
void velk_hooks_refuse_request(void) { velk_request_blocked = true; }

/* ---- One hooked call ---------------------------------------------------- */

/* The check of one hooked call (facts: the call's, velk/inputs.h): its
 * verdict, and in *rule the rule that decided it. Throws nothing. */
static velk_verdict velk_check_verdict(const char *name, const char code[3],
                                       const velk_pd_function *flat, zend_object *obj, zval *args,
                                       uint32_t argc, uint32_t facts, int32_t *rule) {
  velk_args_fill(name, obj, args, argc);
  if (facts != 0) velk_set_call_facts(facts);

  char letter = code[0];
  if (flat == NULL) {
    int flags = velk_get_params_flags(code);
    if ((flags & (VELK_PARAM_CHECK_DOMAIN | VELK_PARAM_CHECK_PATTERN)) != 0)
      velk_param_check(&letter, NULL, flags);
  }
  velk_queue_buffer_add(letter);

  velk_check_result r;
  char *flow = (char *)velk_queue_buffer_string();
  uint64_t flow_len = (uint64_t)velk_queue_buffer_string_len();
  if (flat != NULL) {
    velk_pd_database_check(&r, flat, flow, flow_len, 0, 0, 0);
  } else {
    velk_check_chain(NULL, &r, 0, name, flow, flow_len, 0, 0);
  }
  *rule = (int32_t)r.chain_id;
  /* The verdict line quotes the matched argument: release the slots after. */
  velk_verdict v = velk_verdict_take(&r, name, velk_queue_buffer_string(), velk_get_cur_php_fname());
  velk_args_release();
  return v;
}

/* The whole check of one hooked call. Returns true when the call must not
 * run (an Error has then been thrown). */
static bool velk_check_call(const char *name, const char code[3], const velk_pd_function *flat,
                            zend_object *obj, zval *args, uint32_t argc, uint32_t facts) {
  if (velk_request_blocked) {
    zend_throw_error(NULL, "velk: call to %s stopped: the request was refused", name);
    return true;
  }
  int32_t rule = 0;
  if (velk_check_verdict(name, code, flat, obj, args, argc, facts, &rule) != VELK_VERDICT_BLOCKED)
    return false;
  zend_throw_error(NULL, "velk: call to %s blocked by rule %d", name, (int)rule);
  return true;
}

bool velk_hooks_check_run_file(const char *path, uint32_t facts) {
  velk_op_hook *hook = NULL;
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    if (velk_op_hooks[i].kind == ZEND_INCLUDE) hook = &velk_op_hooks[i];
  }
  if (hook == NULL || !hook->hooked || !velk_loaded || path == NULL) return false;
  zval arg;
  ZVAL_STRING(&arg, path);
  int32_t rule = 0;
  bool blocked = velk_check_verdict(hook->name, hook->code, hook->flat, NULL, &arg, 1, facts,
                                    &rule) == VELK_VERDICT_BLOCKED;
  zval_ptr_dtor(&arg);
  return blocked;
}

/* The hook of the function a call runs. A closure made from a hooked
 * function (str_rot13(...), Closure::fromCallable) runs a copy of it, under
 * the copy's address: that is found by the function's name. */
static velk_hook *velk_hook_of(zend_function *f) {
  velk_hook *h = zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)f);
  if (EXPECTED(h != NULL) || f->common.function_name == NULL) return h;
  /* A method inherited by a user class is a copy too; its scope is the
   * class that declares it. */
  HashTable *table = f->common.scope != NULL ? &f->common.scope->function_table
                                             : CG(function_table);
  zend_function *named = zend_hash_find_ptr_lc(table, f->common.function_name);
  if (named == NULL || named == f) return NULL;
  return zend_hash_index_find_ptr(&velk_hooks, (zend_ulong)(uintptr_t)named);
}

static ZEND_NAMED_FUNCTION(velk_hooked_call) {
  velk_hook *h = velk_hook_of(EX(func));
  if (UNEXPECTED(h == NULL)) {
    /* Only functions that were hooked get this handler, so this cannot
     * happen; refuse the call rather than run it unchecked. */
    zend_throw_error(NULL, "velk: call to %s refused: not a hooked function",
                     EX(func)->common.function_name != NULL
                         ? ZSTR_VAL(EX(func)->common.function_name)
                         : "an unknown function");
    return;
  }
  if (UNEXPECTED(!h->active)) {
    h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    return;
  }
  zval *args = ZEND_CALL_ARG(execute_data, 1);
  uint32_t argc = ZEND_CALL_NUM_ARGS(execute_data);
  zend_object *obj = h->method && Z_TYPE(EX(This)) == IS_OBJECT ? Z_OBJ(EX(This)) : NULL;
  if (velk_check_call(h->name, h->code, h->flat, obj, args, argc, 0)) return;
  h->orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
  velk_provenance_after_call(h->name, args, argc, return_value);
}

/* The engine compares an include's canonical path. For an absolute path,
 * PHP's own resolution (its realpath cache, filled by earlier includes and
 * requests) is handed to it, so the check asks the system nothing about a
 * file PHP already knows; the engine takes it only for a path whose
 * canonical form depends on links alone. */
static void velk_note_include_path(zval *arg) {
  ZVAL_DEREF(arg);
  if (Z_TYPE_P(arg) != IS_STRING || Z_STRLEN_P(arg) == 0 || Z_STRLEN_P(arg) >= MAXPATHLEN) return;
  const char *path = Z_STRVAL_P(arg);
  if (path[0] != '/' || memchr(path, '\0', Z_STRLEN_P(arg)) != NULL) return;
  char real[MAXPATHLEN];
  if (tsrm_realpath(path, real) != NULL) velk_note_real_path(path, real);
}

static int velk_include_handler(zend_execute_data *execute_data) {
  const zend_op *opline = EX(opline);
  velk_op_hook *hook = NULL;
  for (size_t i = 0; i < VELK_OP_HOOK_COUNT; i++) {
    if (velk_op_hooks[i].kind == opline->extended_value) {
      hook = &velk_op_hooks[i];
      break;
    }
  }
  if (hook != NULL && hook->hooked && velk_loaded) {
    /* The operand read as it lies: no conversion, no notice for an
     * undefined variable. */
    zval *op = opline->op1_type == IS_CONST ? RT_CONSTANT(opline, opline->op1)
                                            : EX_VAR(opline->op1.var);
    zval arg;
    if (Z_TYPE_P(op) == IS_UNDEF) {
      ZVAL_NULL(&arg);
    } else {
      ZVAL_COPY_VALUE(&arg, op);
    }
    uint32_t facts = 0;
    if (hook->kind != ZEND_EVAL) {
      velk_note_include_path(&arg);
      facts = velk_provenance_include_facts(&arg);
    }
    if (velk_check_call(hook->name, hook->code, hook->flat, NULL, &arg, 1, facts)) {
      /* The opcode does not run: free its operand as it would have, and
       * leave its result undefined so the exception handling frees
       * nothing that is not there. */
      if (opline->op1_type & (IS_TMP_VAR | IS_VAR)) {
        zval_ptr_dtor_nogc(EX_VAR(opline->op1.var));
        ZVAL_UNDEF(EX_VAR(opline->op1.var));
      }
      if (opline->result_type != IS_UNUSED) ZVAL_UNDEF(EX_VAR(opline->result.var));
      return ZEND_USER_OPCODE_CONTINUE;
    }
  }
  if (velk_prev_include_handler != NULL) return velk_prev_include_handler(execute_data);
  return ZEND_USER_OPCODE_DISPATCH;
}

/* Runs once every extension has started: hook what the dictionary names.
 * opcache's own post-startup step runs first (it was installed before
 * ours, see velk_zend_startup): that is where it decides whether its JIT
 * can run, and it turns the JIT off when any extension has set a user
 * opcode handler by then. Ours is set after that check; every script is
 * compiled later still, so each include and eval opline gets the handler,
 * in the interpreter and in JIT-compiled code alike. */
static zend_result velk_post_startup(void) {
  if (velk_prev_post_startup != NULL && velk_prev_post_startup() != SUCCESS) return FAILURE;
  zend_hash_init(&velk_hooks, 64, NULL, velk_hook_dtor, 1);
  velk_hooks_ready = true;
  velk_prev_include_handler = zend_get_user_opcode_handler(ZEND_INCLUDE_OR_EVAL);
  if (zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, velk_include_handler) == SUCCESS)
    velk_include_handler_set = true;
  velk_hooks_resolve();
  if (velk_loaded) velk_status_loaded(false);
  return SUCCESS;
}

/* The Zend extension that velk registers from its module start. Zend
 * extensions start after every module (and in the order they were
 * registered, so after opcache, which php.ini loads before any module
 * starts): its start is the moment to put our post-startup step in front
 * of opcache's, which then runs before ours. Only startup is set: the
 * record outlives velk.so at shutdown (PHP unloads modules first). */
static int velk_zend_startup(zend_extension *extension) {
  (void)extension;
  velk_prev_post_startup = zend_post_startup_cb;
  zend_post_startup_cb = velk_post_startup;
  return SUCCESS;
}

static zend_extension velk_zend_extension = {
    "velk",
    PHP_VELK_VERSION,
    "",
    "",
    "",
    velk_zend_startup,
    NULL, /* shutdown */
    NULL, /* activate */
    NULL, /* deactivate */
    NULL, /* message_handler */
    NULL, /* op_array_handler */
    NULL, /* statement_handler */
    NULL, /* fcall_begin_handler */
    NULL, /* fcall_end_handler */
    NULL, /* op_array_ctor */
    NULL, /* op_array_dtor */
    STANDARD_ZEND_EXTENSION_PROPERTIES};

void velk_hooks_startup(void) { zend_register_extension(&velk_zend_extension, NULL); }

void velk_hooks_shutdown(void) {
  if (velk_include_handler_set) {
    zend_set_user_opcode_handler(ZEND_INCLUDE_OR_EVAL, velk_prev_include_handler);
    velk_include_handler_set = false;
  }
  if (velk_hooks_ready) {
    velk_hooks_unhook_all();
    zend_hash_destroy(&velk_hooks);
    velk_hooks_ready = false;
  }
}
