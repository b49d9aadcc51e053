// Environment: the environments the starter hands to the step's programs.
// The prolog list describes the step (TARV_*), the task defaults open a
// login-style environment, the user variables come from the user
// environment prolog ("env NAME=value") and from the starter itself, and
// the exit-status list carries the whole wait status of earlier stages.
// Entries are saved in the status file so that a recovery starter can give
// the epilogs the same environment.
#pragma once

#include <vector>

#include "runtime/base/String.h"

class StatusFile;
class Step;
class Job;

class Environment {
  public:
    void initEnv(Step *step);
    int initPrologEnv(Step *step, Job *job, const string &jobType, StatusFile *file,
                      string &message);
    void initTaskEnv(Step *step);
    void initResourceList(const std::vector<string> &hosts, StatusFile *file);

    // Writes the entries made since the last call to the status file, with
    // one rewrite.
    void saveProlog(StatusFile *file);

    std::vector<string> getPrologEnv() const;
    std::vector<string> getTaskEnv() const;
    // For the administrator's epilog: the starter's own entries, then only
    // the user variables of the allow-list whose names the starter does not
    // give itself. Changes the starter's directory to the user's PWD (left
    // out when that fails).
    std::vector<string> getEpilogEnv() const;

    void addUserVar(const string &entry);
    void addUserVar(const string &entry, StatusFile *file);
    void setPwdVar(const string &directory);

    void setPrologExitStatus(int status, StatusFile *file);
    void setUePrologExitStatus(int status, StatusFile *file);
    void setMasterExitStatus(int status, StatusFile *file);
    int restore(StatusFile *file);

    // One line the user environment prolog wrote.
    void userPrologCommand(const string &line, StatusFile *file);

    const std::vector<string> &prologList() const { return prolog_; }
    const std::vector<string> &userVars() const { return userVars_; }

  private:
    void addProlog(const string &entry, StatusFile *file);
    void addExitStatus(const char *name, int status, StatusFile *file);

    std::vector<string> prolog_;
    std::vector<string> unsaved_;
    std::vector<string> exitStatus_;
    std::vector<string> userVars_;
    std::vector<string> taskDefaults_;
    std::vector<string> *stepEnv_ = nullptr;
};
