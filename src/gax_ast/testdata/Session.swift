import Foundation
import struct Dispatch.DispatchTime

/// How long a session lasts.
let sessionTimeout: TimeInterval = 900

/// Anything that can be closed.
protocol Closable {
    func close()
    var isClosed: Bool { get }
}

/// One signed-in user's session.
final class Session: Closable {
    let user: String
    private(set) var isClosed = false
    var lastSeen = Date(),
        hits = 0

    init(user: String) {
        self.user = user
    }

    func close() {
        isClosed = true
    }

    func touch(at date: Date = Date()) -> Bool {
        guard !isClosed else { return false }
        lastSeen = date
        hits += 1
        return true
    }

    struct Token {
        var value: String
        func expired() -> Bool { false }
    }
}

enum SessionError: Error {
    case expired
    case unknown(String)

    func describe() -> String { "\(self)" }
}

struct Store {
    var sessions: [String: Session] = [:]
    mutating func add(_ s: Session) { sessions[s.user] = s }
}

extension Session {
    func age() -> TimeInterval { Date().timeIntervalSince(lastSeen) }
}

actor Counter {
    var value = 0
}

func makeSession(for user: String) -> Session {
    Session(user: user)
}

typealias SessionMap = [String: Session]
