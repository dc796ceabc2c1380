/* libzelkakiv-manager: the manager application's part in the privileged
 * helper's hand-off. Right after the application starts, set-group-ID to the
 * exec group, it attests its clean start on a connection of its own
 * (zelkakiv_manager_attest); it may then give the group up for good
 * (zelkakiv_manager_drop_exec_group) before a toolkit that refuses saved IDs
 * starts. Every client it runs is spawned with zelkakiv_manager_spawn, which
 * asks the helper for a single-use ticket for exactly that child and hands
 * it over on a pipe only that child inherits. Every function returns 0 on
 * success or one of the ZELKAKIV_MANAGER_* codes, with a message in *error
 * (which may be NULL). Usable from C and C++; no function throws. */
#ifndef ZELKAKIV_MANAGER_H
#define ZELKAKIV_MANAGER_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZELKAKIV_MANAGER_OK = 0,
  ZELKAKIV_MANAGER_UNREACHABLE = 1, /* the helper's socket cannot be reached */
  ZELKAKIV_MANAGER_REFUSED = 2,     /* the helper refused this process or the request */
  ZELKAKIV_MANAGER_PROTOCOL = 3,    /* an answer that is not the helper's */
  ZELKAKIV_MANAGER_SYSTEM = 4       /* a system call failed (errno in the message) */
};

typedef struct zelkakiv_manager_error {
  int code;
  char message[256];
} zelkakiv_manager_error;

/* The descriptor number a spawned child finds its ticket on, and the
 * variable that names it in the child's environment. */
#define ZELKAKIV_MANAGER_TICKET_FD 3
#define ZELKAKIV_MANAGER_TICKET_VARIABLE "ZELKAKIV_TICKET_FD"

/* Proves this process's clean start to the helper. Call it first, while the
 * exec group is still the saved group (the application's first acts:
 * PR_SET_DUMPABLE 0, then setresgid(-1, getgid(), -1)). */
int zelkakiv_manager_attest(zelkakiv_manager_error* error);

/* Gives up the exec group as saved group too (every group ID becomes the real
 * one). The process stays non-dumpable, so nothing can attach to it. */
int zelkakiv_manager_drop_exec_group(zelkakiv_manager_error* error);

/* Starts `path` with `argv` and `envp` (ZELKAKIV_TICKET_FD added) as a child,
 * stores its pid in *child, and hands it a ticket. When the child was started
 * but no ticket could be had, *child is set, the child runs without a ticket
 * (its changes will be refused) and the error is returned. */
int zelkakiv_manager_spawn(const char* path, char* const argv[], char* const envp[], pid_t* child,
                           zelkakiv_manager_error* error);

#ifdef __cplusplus
}
#endif

#endif
