/* velk_args.h - a hooked call's arguments as the engine's parameter slots.
 *
 * Each argument becomes the text the rules match, without running any PHP
 * code: strings as they are, numbers formatted as PHP formats them, true as
 * "1"; false, null, arrays, objects and resources as empty text. */
#ifndef VELK_ARGS_H
#define VELK_ARGS_H

#include <php.h>

/* Empties the slots and fills them from the call's arguments (at most
 * VELK_PARAM_SLOT_COUNT). name is the called function's dictionary name. */
void velk_args_fill(const char *name, zval *args, uint32_t argc);
/* Releases what velk_args_fill made for the call; called once its check
 * has finished (the slots may point into those buffers until then). */
void velk_args_release(void);

#endif
