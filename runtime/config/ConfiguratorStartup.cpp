/*
 * Finds the configuration loader, starts it as a child process and waits for it. A status of 0 to
 * 255 is the loader's own, whatever it means, and why is then left unset; -1 cannot be confused
 * with it.
 */
#include "runtime/config/ConfiguratorStartup.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

string configuratorPath() {
    // A variable that is set but empty counts as not set.
    const char *env = secure_getenv("TARV_CONFIGURATOR");
    if (env && *env) return string(env);
    return string("/usr/bin/Tarv_configurator");
}

int runConfigurator(string &why) {
    const string path = configuratorPath();
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        why = "no memory to start the configuration loader";
        return -1;
    }
    // The loader's standard output is for a parent that asked for the raw
    // configuration (-r); nothing here reads it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>("Tarv_configurator"), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        why = string::format("%s cannot be started: %s", path.c_str(), std::strerror(rc));
        return -1;
    }
    int status = 0;
    pid_t waited;
    // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // WEXITSTATUS has meaning only after a normal exit, so a loader killed by a signal ends here.
    if (waited != pid || !WIFEXITED(status)) {
        why = path + " did not end normally";
        return -1;
    }
    return WEXITSTATUS(status);
}
