// Answers to the database's requests for deferred values and client files
// during a request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/Logging.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/ElicitData.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/RequestMessage.h"
#include "driver/request/RowsExchange.h"
#include "driver/request/SqlText.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

// Room left in each chunk's message for its headers.
constexpr uint32_t kElicitHeaderRoom = 100;

// The chunk when neither the database nor max_message_body sets a limit.
constexpr uint32_t kUnlimitedElicitChunk = 4096;

Error systemError(int nErrno) { return Error::make(std::strerror(nErrno)); }

// Closes a descriptor on every return.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The string literals of an SQL text, each with its doubled quotes made
// single, in order. Text in comments (-- to the line end, /* to */) and in
// quoted names is no literal, nor is a literal that never closes.
std::vector<std::string> stringLiteralsOf(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t uEnd = skipComment(s, i); uEnd != i) {
      i = uEnd;
    } else if (s[i] == '"') {
      i = skipPast(s, i + 1, "\"");
    } else if (s[i] == '\'') {
      std::string sLiteral;
      bool bClosed = false;
      for (++i; i < s.size(); ++i) {
        if (s[i] != '\'') {
          sLiteral += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '\'') {
          sLiteral += '\'';
          ++i;
        } else {
          bClosed = true;
          ++i;
          break;
        }
      }
      if (bClosed) out.push_back(std::move(sLiteral));
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

void OstreldaRows::abortUnanswerableElicit(std::string_view sWhat, const Error& errCause, std::string_view sWithout,
                                           ElicitAnswer& ans) {
  ostreldaConnection& c = con();
  const CallMessage message = currentStep() != nullptr ? currentStep()->message : CallMessage::First;
  ExchangeResult r = exchange(message, ExchangeWay::Abort, nullptr, {});
  OST_DEBUG_LOG(c.logMask(), "abortUnanswerableElicit: {}: {}", sWhat, outcomeName(r.outcome));
  // What the Abort's answers say of the statement the call's reporter says
  // (CallReport.h, R7); the request ends here.
  m_record.refusedElicit = RefusedElicit{std::string(sWhat), errCause, std::string(sWithout)};
  ans.errCon = r.err ? r.err : c.makeDriverError(errCause, "{}", sWhat);
}

uint32_t elicitChunkSize(uint32_t uKindLimit, uint32_t uMessageLimit) {
  // A limit of 0 sets none; with none at all the chunk stays small, so the
  // memory a value's chunks take stays bounded.
  const uint32_t uLimit = smallerLimit(uKindLimit, uMessageLimit);
  if (uLimit == 0) return kUnlimitedElicitChunk;
  // Within every limit set, however small: a chunk over a limit is refused.
  return uLimit > kElicitHeaderRoom ? uLimit - kElicitHeaderRoom : 1;
}

size_t OstreldaRows::elicitRoundLimit() const {
  // Each deferred value this request registered, and each literal of the
  // request text that could name a client file, may be asked for once.
  return m_anDeferredLobTokens.size() + stringLiteralsOf(m_sNativeSQL).size();
}

bool OstreldaRows::requestNamesFile(std::string_view sFileName) const {
  // A literal of the request itself, outside comments: a name the server
  // saw anywhere else (in a comment, in a quoted name) is not the request's.
  if (sFileName.empty()) return false;
  const std::vector<std::string> asLiterals = stringLiteralsOf(m_sNativeSQL);
  return std::find(asLiterals.begin(), asLiterals.end(), sFileName) != asLiterals.end();
}

namespace {

// The answer to a chunk that is not the last: Elicit Data Received lets the
// next chunk go; a Failure or Error parcel ends the rounds (the caller reads
// it as the request's answer, so its own code and text reach the caller).
enum class ChunkAnswer { kGoOn, kEnded, kOther };

ChunkAnswer classifyChunkAnswer(const ElicitReply& reply) {
  if (!reply.aParcels.empty() && cookedParcelFlavor(reply.aParcels.front()) == PCLELICITDATARECEIVED)
    return ChunkAnswer::kGoOn;
  for (ByteView abyParcel : reply.aParcels) {
    const uint16_t uFlavor = cookedParcelFlavor(abyParcel);
    if (uFlavor == PCLFAILURE || uFlavor == PCLERROR) return ChunkAnswer::kEnded;
  }
  return ChunkAnswer::kOther;
}

// The chunks of a deferred value: its stored bytes, in order.
class StoredChunks final : public ElicitChunks {
 public:
  StoredChunks(ByteView aby, size_t uChunk) : m_aby(aby), m_uChunk(uChunk) {}
  Result<ByteView> next(bool& bLast) override {
    const size_t n = std::min(m_uChunk, m_aby.size() - m_uOffset);
    const ByteView aby = m_aby.subspan(m_uOffset, n);
    m_uOffset += n;
    bLast = m_uOffset == m_aby.size();
    return aby;
  }

 private:
  ByteView m_aby;
  size_t m_uChunk;
  size_t m_uOffset = 0;
};

// The chunks of a client file, read to its end whatever size it had when it
// was opened (a file of /proc reports none): each chunk is read whole before
// it goes, and one byte beyond it tells whether it is the last. What was read
// is the file only when nobody changed it meanwhile: after each read the
// file must still be the one opened under its name (device and inode), with
// the modification time it had then, and it must not end before the size it
// had then (a file cut, rewritten, grown or replaced while it was read would
// go as a mix of old and new bytes).
class FileChunks final : public ElicitChunks {
 public:
  FileChunks(int fd, std::string sPath, const struct stat& stOpened, size_t uChunk)
      : m_fd(fd), m_sPath(std::move(sPath)), m_stOpened(stOpened), m_abyBuffer(uChunk + 1) {}
  Result<ByteView> next(bool& bLast) override {
    // The byte read beyond the chunk before begins this one.
    size_t n = m_bCarry ? 1 : 0;
    if (m_bCarry) m_abyBuffer[0] = m_byCarry;
    while (n < m_abyBuffer.size()) {
      const ssize_t nRead = ::read(m_fd, m_abyBuffer.data() + n, m_abyBuffer.size() - n);
      if (nRead < 0 && errno == EINTR) continue;
      if (nRead < 0) return systemError(errno);
      if (nRead == 0) break;
      n += size_t(nRead);
    }
    bLast = n < m_abyBuffer.size();
    m_bCarry = !bLast;
    if (m_bCarry) m_byCarry = m_abyBuffer[--n];
    m_uRead += n;
    if (bLast && m_uRead < uint64_t(m_stOpened.st_size)) return Error::make("unexpected end of file");
    if (Error err = unchanged()) return err;
    return ByteView(m_abyBuffer).first(n);
  }

 private:
  Error unchanged() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return systemError(errno);
    if (st.st_mtim.tv_sec != m_stOpened.st_mtim.tv_sec || st.st_mtim.tv_nsec != m_stOpened.st_mtim.tv_nsec) {
      return Error::make("the file was modified while it was read");
    }
    if (::stat(m_sPath.c_str(), &st) != 0 || st.st_dev != m_stOpened.st_dev || st.st_ino != m_stOpened.st_ino) {
      return Error::make("another file took the file's name while it was read");
    }
    return Error();
  }

  int m_fd;
  std::string m_sPath;
  struct stat m_stOpened;
  Bytes m_abyBuffer;
  uint64_t m_uRead = 0;
  bool m_bCarry = false;
  uint8_t m_byCarry = 0;
};

}  // namespace

Result<ElicitReply> OstreldaRows::sendElicitedChunk(const sql::ContextPtr& ctx, ByteView abyBuffer,
                                                    ByteView abyElicitDataLength, bool bEOF) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter sendElicitedChunk {} len={} eof={}", String(), abyBuffer.size(), bEOF);
  OST_TRACE_LEAVE(c.logMask(), "< leave sendElicitedChunk {} len={} eof={}", String(), abyBuffer.size(), bEOF);
  Result<ElicitReply> reply = [&]() -> Result<ElicitReply> {
    const size_t nBody = MessageBuilder::parcelSize(abyElicitDataLength.size() + abyBuffer.size()) +
                         (bEOF ? MessageBuilder::parcelSize(0) : 0);
    MessageBuilder builder(0, nBody);
    if (Error err = builder.addParcel(PCLMULTIPARTDATA, {abyElicitDataLength, abyBuffer})) return err;
    if (bEOF) {
      if (Error err = builder.addParcel(PCLENDMULTIPARTDATA, {})) return err;
    }
    Result<Bytes> message = c.makeMessage(kMessageClassResponse, kMessageKindElicit, m_uRequestNumber,
                                          std::move(builder));
    if (!message) return message.error();
    const CallMessage step = currentStep() != nullptr ? currentStep()->message : CallMessage::First;
    ExchangeResult r = exchange(step, ExchangeWay::AbortableChunk, ctx, *message);
    if (r.err) return r.err;
    ElicitReply out;
    out.pMessage = std::make_shared<Bytes>(std::move(r.abyMessage));
    Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*out.pMessage);
    if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
    out.aParcels = std::move(parcels).value();
    debugLogParcelHeaders(c, "sendElicitedChunk", out.aParcels);
    return out;
  }();
  return reply;
}

void OstreldaRows::sendElicitedValue(const sql::ContextPtr& ctx, ElicitChunks& chunks, ByteView abyLengthField,
                                     const std::function<void(Error)>& failSource, ElicitAnswer& ans) {
  for (bool bFirst = true;; bFirst = false) {
    bool bLast = false;
    Result<ByteView> chunk = chunks.next(bLast);
    if (!chunk) return failSource(chunk.error());
    Result<ElicitReply> reply = sendElicitedChunk(ctx, *chunk, bFirst ? abyLengthField : ByteView(), bLast);
    if (!reply) {
      ans.errCon = reply.error();
      return;
    }
    ans.reply = std::move(reply).value();
    // The last chunk's answer is the request's; so is an answer that
    // crossed the Abort of a cancel or the time limit.
    if (bLast || m_outcome != RequestOutcome::Answered) return;
    switch (classifyChunkAnswer(ans.reply)) {
      case ChunkAnswer::kGoOn: break;
      case ChunkAnswer::kEnded: return;
      case ChunkAnswer::kOther:
        ans.errCon =
            con().makeDriverError(Error(), "The Ostrelda Database did not provide expected Received Elicit Data parcel");
        return;
    }
  }
}

ElicitAnswer OstreldaRows::processElicitDataParcel(const sql::ContextPtr& ctx, ByteView abyParcelHeader) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter processElicitDataParcel {}", String());
  OST_TRACE_LEAVE(c.logMask(), "< leave processElicitDataParcel {}", String());
  ElicitAnswer ans;
  [&] {
    const ByteView abyBody = constrainedParcelBody(abyParcelHeader);
    if (abyBody.size() < 4) {
      ans.errCon = c.makeDriverError(Error(), "The Ostrelda Database provided an elicit data parcel of {} bytes",
                                     abyBody.size());
      return;
    }
    const int32_t nToken = int32_t(uint32_t(abyBody[0]) << 24 | uint32_t(abyBody[1]) << 16 |
                                   uint32_t(abyBody[2]) << 8 | uint32_t(abyBody[3]));
    const std::optional<Bytes> stored = c.unRegisterDeferredLob(nToken);
    if (!stored) {
      return abortUnanswerableElicit(
          fmt::format("The Ostrelda Database asked for deferred value {}, which the request does not hold", nToken),
          Error(), "with no value sent for it", ans);
    }
    const size_t uChunk =
        elicitChunkSize(c.serverConfig().M_uMaxUsingDataSizeInBytes, c.params().M_uMaxMessageBodySize);
    OST_DEBUG_LOG(c.logMask(), "processElicitDataParcel: {} {} uStatementNumber={} nDeferredLobToken={} len={} chunk={}",
                  m_stmt.String(), parcelFlavor(PCLELICITDATA), m_uStatementNumber, nToken, stored->size(), uChunk);
    static constexpr uint8_t kLengthField[8] = {};
    StoredChunks chunks(*stored, uChunk);
    // Stored bytes are always there to be read.
    sendElicitedValue(ctx, chunks, ByteView(kLengthField, sizeof kLengthField), [](Error) {}, ans);
  }();
  return ans;
}

ElicitAnswer OstreldaRows::processElicitFileParcel(const sql::ContextPtr& ctx, ByteView abyParcelHeader) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter processElicitFileParcel {}", String());
  OST_TRACE_LEAVE(c.logMask(), "< leave processElicitFileParcel {}", String());
  ElicitAnswer ans;
  std::string sFileName;
  // A file that cannot be sent whole: no empty or cut last chunk, which the
  // database would take for the whole file, but the Abort.
  auto failFile = [&](Error errFile) {
    abortUnanswerableElicit(
        fmt::format("File {} could not be sent whole to the Ostrelda Database", sFileName), errFile,
        "with the file cut short", ans);
  };
  [&] {
    const ByteView abyBody = constrainedParcelBody(abyParcelHeader);
    const size_t nName = abyBody.size() >= 6 ? size_t(abyBody[4]) << 8 | abyBody[5] : 0;
    if (abyBody.size() < 6 || abyBody.size() - 6 < nName) {
      ans.errCon = c.makeDriverError(Error(), "The Ostrelda Database provided an elicit file parcel of {} bytes",
                                     abyBody.size());
      return;
    }
    sFileName = asText(abyBody.subspan(6, nName));
    OST_DEBUG_LOG(c.logMask(),
                  "processElicitFileParcel: {} {} uStatementNumber={} uLanguage={} uFileType={} uFileSupplied={} "
                  "sFileName={}",
                  m_stmt.String(), parcelFlavor(PCLELICITFILE), m_uStatementNumber, abyBody[0], abyBody[1],
                  abyBody[2], sFileName);
    auto cannotOpen = [&](Error errCause) {
      failFile(c.makeDriverError(errCause, "File {} was requested by the Ostrelda Database and could not be opened",
                                 sFileName));
    };
    // Only a file that the request itself names is ever read.
    if (!requestNamesFile(sFileName)) {
      return cannotOpen(Error::make("the request does not name this file"));
    }
    // Without blocking: a FIFO or device must not hold the request.
    const int fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return cannotOpen(systemError(errno));
    FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return failFile(
          c.makeDriverError(systemError(errno), "Could not obtain information for file {}", sFileName));
    }
    if (!S_ISREG(st.st_mode)) return cannotOpen(Error::make("not a regular file"));
    FileChunks chunks(fd, sFileName, st,
                      elicitChunkSize(c.serverConfig().M_uMaxRequestSizeInBytes, c.params().M_uMaxMessageBodySize));
    sendElicitedValue(
        ctx, chunks, ByteView(),
        [&](Error errRead) { failFile(c.makeDriverError(errRead, "Failure reading from resource {}", sFileName)); },
        ans);
  }();
  return ans;
}

Error answerElicitRequests(OstreldaRows& rows, const sql::ContextPtr& ctx, std::vector<ByteView>& aParcels) {
  ostreldaConnection& c = rows.con();
  const size_t nMaxRounds = rows.elicitRoundLimit();
  size_t nRounds = 0;
  for (const uint16_t uElicit : {PCLELICITFILE, PCLELICITDATA}) {
    while (!aParcels.empty() && cookedParcelFlavor(aParcels.front()) == uElicit) {
      if (++nRounds > nMaxRounds) {
        return c.makeDriverError(Error(), "The Ostrelda Database asked for more elicited data ({}) than the "
                                          "request holds ({})",
                                 nRounds, nMaxRounds);
      }
      ElicitAnswer ans = uElicit == PCLELICITFILE ? rows.processElicitFileParcel(ctx, aParcels.front())
                                                  : rows.processElicitDataParcel(ctx, aParcels.front());
      if (ans.errCon) return ans.errCon;
      rows.holdMessage(ans.reply.pMessage, {});
      aParcels = std::move(ans.reply.aParcels);
    }
  }
  return Error();
}

}  // namespace ostrelda
