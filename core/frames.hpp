// The frame types of every conversation, in one table. A type is one byte
// and means something only within its conversation: 'D' and 'Z' are file
// content in a synchronisation and dump text in a database move, 'K' accepts
// an agent request and starts a dump, 'g' is the progress of an analysis
// and of a dump. The records the frames carry live beside the code that
// speaks them; the bytes themselves are the wire format and never change.
#pragma once

namespace kv {

// ---- any conversation -------------------------------------------------------

inline constexpr char kFrameError = 'E';      // ErrMsg: the peer's error; ends what it answers
inline constexpr char kFrameKeepAlive = 'k';  // empty; taken away by the channel itself

// ---- pairing a direct connection, before the agent session -------------------

inline constexpr char kFrameAuthHello = '1';
inline constexpr char kFrameAuthServer = '2';
inline constexpr char kFrameAuthClient = '3';
inline constexpr char kFrameAuthOK = '4';

// ---- the agent session: the controller's requests and the agent's replies ----

inline constexpr char kFrameHello = 'H';            // Hello, each way once, first
inline constexpr char kFrameQuit = 'Q';             // empty: the session ends
inline constexpr char kFrameStat = 's';             // StatReq
inline constexpr char kFrameStatReply = 'S';        // StatRes
inline constexpr char kFrameProbe = 'p';            // empty
inline constexpr char kFrameProbeReply = 'P';       // ProbeRes
inline constexpr char kFrameScan = 'c';             // ScanReq
inline constexpr char kFrameScanProgress = 'g';     // ScanProg, any number before the reply
inline constexpr char kFrameScanReply = 'C';        // ScanRes
inline constexpr char kFrameSendRequest = 't';      // SendReq: the agent sends, a synchronisation follows
inline constexpr char kFrameReceiveRequest = 'r';   // RecvReq: the agent receives, a synchronisation follows
inline constexpr char kFrameAccepted = 'K';         // OKMsg: a send or receive request is taken
inline constexpr char kFrameList = 'l';             // ListReq
inline constexpr char kFrameListReply = 'L';        // the folder's listing
inline constexpr char kFrameDatabaseList = 'q';     // DBListReq
inline constexpr char kFrameDatabaseListReply = 'y';  // DBListRes

// ---- setting up a database server (after an 'i' request) --------------------

inline constexpr char kFrameInstallRequest = 'i';  // DBInstallReq
inline constexpr char kFrameInstallLog = 'w';      // LogItem: one line of the script's output
inline constexpr char kFrameInstallResult = 'I';   // DBInstallRes

// ---- a database move: dump at the source, load at the target -----------------

inline constexpr char kFrameDumpRequest = 'u';   // DBDumpReq, controller -> source
inline constexpr char kFrameLoadRequest = 'o';   // DBLoadReq, controller -> target
inline constexpr char kFrameDumpAccepted = 'K';  // empty OKMsg: started / ready for data
inline constexpr char kFrameDumpData = 'D';      // one raw block of dump text
inline constexpr char kFrameDumpDeflate = 'Z';   // one block as a complete raw DEFLATE stream
inline constexpr char kFrameDumpProgress = 'g';  // ScanProg: dump bytes so far (not forwarded)
inline constexpr char kFrameDumpEnd = 'n';       // DBEnd, source -> controller -> target
inline constexpr char kFrameLoadResult = 'm';    // DBRes, target -> controller

// ---- a synchronisation: Sender and Receiver ----------------------------------

inline constexpr char kFrameSyncBegin = 'G';    // SyncBegin, sender → receiver
inline constexpr char kFrameSyncReady = 'R';    // SyncReady, receiver → sender
inline constexpr char kFrameBatch = 'B';        // BatchMsg
inline constexpr char kFrameNeed = 'N';         // NeedMsg
inline constexpr char kFrameFile = 'F';         // FileMsg: a file's data follows
inline constexpr char kFrameData = 'D';         // raw file content
inline constexpr char kFrameDataDeflate = 'Z';  // file content as one raw DEFLATE stream
inline constexpr char kFrameFileEnd = 'f';      // FileEndMsg
inline constexpr char kFrameFileErr = 'x';      // FileErrMsg
inline constexpr char kFrameBatchEnd = 'b';     // BatchEndMsg
inline constexpr char kFrameBatchAck = 'a';     // BatchAckMsg
inline constexpr char kFrameSyncEnd = 'e';      // SyncEnd
inline constexpr char kFrameSyncDone = 'd';     // SyncDone

}  // namespace kv
