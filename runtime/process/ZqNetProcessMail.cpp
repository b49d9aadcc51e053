// The log's tail for a daemon's mail to its administrators.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/FileTail.h"
#include "runtime/base/Log.h"
#include "runtime/mail/Mailer.h"
#include "runtime/process/ZqNetProcess.h"

namespace {
// Enough for the lines asked for, however long a log has grown.
constexpr size_t kTailWindowBytes = 256 * 1024;
}  // namespace

void ZqNetProcess::tailLogIntoMail(Mailer &mail) {
    std::shared_ptr<Printer> printer = Printer::defPrinter();
    auto *file = dynamic_cast<PrinterToFile *>(printer.get());
    if (!file) return;
    std::vector<std::string> lines;
    if (!FileTail::lastLines(file->path(), kMailedLogLines, kTailWindowBytes, lines)) {
        int saved = errno;
        dprintfx(D::ALWAYS, "Cannot read the log file %s, errno = %d [%s]\n", file->path().c_str(),
                 saved, strerror(saved));
        mail.append_line("Can't open %s\n", file->path().c_str());
        return;
    }
    for (const std::string &line : lines) mail.append_line("%s\n", line.c_str());
}
