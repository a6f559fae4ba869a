// The payload of a dragged SFTP or SMB row: its private type for this application's own panes,
// and text/uri-list for any other program, whose file is fetched into a staging folder only when
// that program asks for it.
#pragma once

#include <QMimeData>
#include <QPointer>
#include <chrono>
#include <memory>

#include "app/transfers/TransferQueue.h"

namespace tarnwick::app::window {

// A drop target on X11 asks for the data when it needs it, mostly at the drop, and waits for the
// answer; the answer has to come from inside that request:
//   the first request for text/uri-list starts the fetch as a row of the transfer list (pointing
//   down, with its progress, cancellable there)
//   -> the request waits for it with the events still running (the window draws, the row can be
//      cancelled); Escape, the row's cancel, the longest wait running out or the application
//      quitting end the wait, and the fetch with it
//   -> the staged copy's URL, or no data (the target gets no file)
//   -> later requests of the same drag get the same answer without fetching again; the copy is
//      removed a while after it was handed over (and, at the latest, at the next launch).
class StagedFileDrag : public QMimeData {
public:
    struct Options {
        // The longest a request waits for the fetch.
        std::chrono::milliseconds longestWait = std::chrono::minutes(2);
        // How long a handed-over copy stays for the program that took it.
        std::chrono::milliseconds keepCopyFor = std::chrono::minutes(30);
    };

    // `privateType` with `privateData` is what this application's panes read; reading it never
    // fetches.
    StagedFileDrag(const QString& privateType, const QByteArray& privateData,
                   TransferQueue::DropFetch fetch, TransferQueue& queue, Options options);
    ~StagedFileDrag() override;

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    struct Fetch;
    void waitForFetch() const;

    std::shared_ptr<Fetch> fetch_;
    QPointer<TransferQueue> queue_;
    Options options_;
};

}  // namespace tarnwick::app::window
