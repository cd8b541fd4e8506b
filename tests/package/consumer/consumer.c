/* Includes the installed interface and makes public calls: nothing is
 * loaded, so the database signature is 0 and a check finds nothing. */
#include <stdio.h>
#include <velk_engine.h>

int main(void) {
  velk_check_result result;
  char flow[] = "a|";
  velk_check_chain(NULL, &result, 0, "eval", flow, 2, 0, 0);
  if (velk_get_current_db_sig() != 0 || result.chain_id != 0) {
    fprintf(stderr, "unexpected result from an empty engine\n");
    return 1;
  }
  printf("consumer: engine %s linked\n", velk_get_current_db_path()[0] == '\0' ? "with no database" : "?");
  return 0;
}
