/* velk_args.h - a hooked call's arguments as the engine's parameter slots.
 *
 * Each argument reaches the rules whole, as the bytes PHP will use, and
 * without running any PHP code:
 *   strings      as they are, at their full length, NUL bytes included (the
 *                slot points into the string: no copy);
 *   numbers      formatted as PHP formats them; true as "1"; false and null
 *                as empty text;
 *   arrays       their elements joined as PHP writes or runs them: a
 *                proc_open command array as the command line it is (each
 *                element that needs it shell-quoted), mail's header array
 *                as "Name: value" lines, any other (file_put_contents's
 *                data) as its elements one after the other;
 *   objects      the path of a file object of PHP's own (SplFileInfo and its
 *                kin, unless a user class overrides __toString); any other
 *                object as "object(ClassName)": a user __toString is never
 *                run;
 *   resources    a stream as its path (what fwrite, fputs and
 *                stream_copy_to_stream write to); the data argument of
 *                file_put_contents given as a seekable stream as the data it
 *                will write (its first and last VELK_ARG_STREAM_PEEK bytes,
 *                read and sought back).
 * For a hooked method, slot 0 is the object the method runs on (the same
 * view as an object argument) and the arguments follow it.
 *
 * Texts made for the call (numbers, joined arrays, object paths, stream
 * data) live in per-call buffers, kept until velk_args_release: the engine
 * keeps a view of each slot's bytes until the check has finished. */
#ifndef VELK_ARGS_H
#define VELK_ARGS_H

#include <php.h>

/* How much of a stream's data is read from each end for the view: an
 * attacker who pads the data still has its head or its tail seen. */
#define VELK_ARG_STREAM_PEEK (64 * 1024)

/* Empties the slots and fills them from the call's arguments (at most
 * VELK_PARAM_SLOT_COUNT, the object first when this_obj is not NULL). name
 * is the called function's dictionary name. */
void velk_args_fill(const char *name, zend_object *this_obj, zval *args, uint32_t argc);
/* Empties the slots and releases what velk_args_fill made for the call;
 * called once its check has finished. */
void velk_args_release(void);

#endif
