/* A host program: starts the Tolve server inside this process, stores and
 * reads keys through the host API while network clients could use the same
 * keyspace, and stops the server.
 *
 *   host_program [PORT]     (default 6380)
 */
#include <stdio.h>
#include <stdlib.h>
#include <tolve.h>

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 6380;

    /* No password, a 64 MiB memory limit, no command log. */
    if (tolve_server_start(port, NULL, 64, NULL) != 0) {
        fprintf(stderr, "cannot start: %s\n", tolve_last_error());
        return 1;
    }
    printf("tolve %s serving on port %d\n", tolve_version(), port);

    if (tolve_set_value("greeting", "hello from the host", 0) != 0 ||
        tolve_set_value("session:42", "expires in a minute", 60) != 0) {
        fprintf(stderr, "cannot store: %s\n", tolve_last_error());
        tolve_server_stop();
        return 1;
    }

    /* Texts returned by the host API belong to the library: copy what you
     * keep, the next call of the same function overwrites them. */
    const char *value = tolve_get_value("greeting");
    printf("greeting = %s\n", value != NULL ? value : "(missing)");
    printf("keys = %s\n", tolve_get_keys_json("*"));

    tolve_server_stop();
    return value != NULL ? 0 : 1;
}
