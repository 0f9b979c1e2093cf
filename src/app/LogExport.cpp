/*
 * Turns the log's lines into clipboard text or file bytes, writes bytes to disk and recognises
 * failure lines by their wording. For a saved log, LogFileBytes joins the lines and passes them
 * through ToLocaleEncoding, and the caller gives the result to WriteWholeFile. Clipboard text
 * stays Unicode and skips the conversion.
 */
#include "LogExport.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/Files.h"

QString LogClipboardText(const QStringList& lines) {
    QString text;
    for (const QString& line : lines) text += line + u'\n';
    return text;
}

QByteArray LogFileBytes(const QStringList& lines) {
    QString text;
    for (const QString& line : lines) text += line + QStringLiteral("\r\n");
    return ToLocaleEncoding(text);
}

QByteArray ToLocaleEncoding(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const std::string codeset = nl_langinfo(CODESET);
    // The C locale reports ASCII, which would turn every Cyrillic letter of the log into '?'; the
    // client speaks Russian, so such a locale gets UTF-8 like the rest of the system.
    if (codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968" ||
        codeset == "ASCII" || codeset.empty()) {
        return utf8;
    }
    // With //TRANSLIT iconv first tries a similar character; only what has none reaches the '?'
    // below.
    iconv_t cd = iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    QByteArray out;
    out.resize(utf8.size() * 4 + 16);
    char* in = const_cast<char*>(utf8.constData());
    size_t inLeft = static_cast<size_t>(utf8.size());
    char* dst = out.data();
    size_t outLeft = static_cast<size_t>(out.size());
    // iconv moves both pointers and both counts itself, so after a replacement the next call
    // resumes where the last one stopped.
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
        if (errno != EILSEQ && errno != EINVAL) break;
        // A character the code page cannot hold: skip its UTF-8 sequence and write '?'.
        int length = 1;
        // The lead byte gives the sequence's length: "€" is E2 82 AC, so three bytes become one
        // '?'.
        const auto lead = static_cast<unsigned char>(*in);
        if (lead >= 0xF0) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC0) {
            length = 2;
        }
        // Keeps the unsigned `inLeft` from wrapping below zero on a sequence cut short.
        length = std::min<int>(length, static_cast<int>(inLeft));
        in += length;
        inLeft -= static_cast<size_t>(length);
        if (outLeft == 0) break;
        *dst++ = '?';
        --outLeft;
    }
    iconv_close(cd);
    out.resize(static_cast<qsizetype>(dst - out.data()));
    return out;
}

void WriteWholeFile(const QString& path, const QByteArray& bytes) {
    const QByteArray name = path.toLocal8Bit();
    // Takes the error as a value, because building the message could change errno.
    auto fail = [&](int error) {
        throw std::runtime_error("Cannot create file \"" + path.toStdString() + "\". " +
                                 strerror(error));
    };
    talvik::FileDescriptor file(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) fail(errno);
    if (!talvik::WriteAll(file.get(), bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
        fail(errno);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (file.Close() != 0) fail(errno);
}

// Matching is case-sensitive. A newly worded failure line needs one of these markers to stand out;
// "Откат не выполнен: …" matches through "не выполнен".
bool ReportsFailure(const QString& line) {
    // The words of the client's own failure lines, wherever they stand in the line.
    static const char16_t* const kMarkers[] = {
        u"Ошибка",      u"ошибочный",   u"отклон",      u"не установлен",
        u"не выполнен", u"не записан",  u"не получен",  u"Причина: ",
        u"не удален",   u"не прочитан", u"не читается", u"Обновления не устанавливаются",
    };
    for (const char16_t* marker : kMarkers) {
        if (line.contains(QStringView(marker))) return true;
    }
    return false;
}
