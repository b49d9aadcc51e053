// The commands' command-line readers: the input is an argument vector
// (words separated by NUL bytes). It goes through the option parser with
// zqrstatus's option string, each option's list through the host and id
// readers and the step and job list split, and the whole through zqrctl's
// keyword parser.
#include <string>
#include <vector>

#include "commands/frame/ListReaders.h"
#include "commands/frame/ZqGetOpt.h"
#include "commands/zqrctl/ControlKeywords.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    std::vector<std::string> words{"cmd"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    ZqGetOpt opt(argc, argv.data(), "DdlaRMr!%f!%h^W");
    for (int c; (c = opt.next()) != -1;) {
        char **list = opt.list();
        if (!list) continue;
        char **cursor = list;
        freeStringList(GetHosts(&cursor, 1));
        cursor = list;
        PROC_ID *ids = nullptr;
        int count = 0;
        if (GetProcs2(&cursor, &ids, &count)) {
            char **steps = nullptr, **jobs = nullptr;
            if (CreateSteplistJoblist(&steps, &jobs, ids)) {
                freeStringList(steps);
                freeStringList(jobs);
            }
            freeProcIds(ids);
        }
    }
    CtlParms parms;
    setResmgrCtlParms(parms, argc, argv.data(), 1);
    return 0;
}
