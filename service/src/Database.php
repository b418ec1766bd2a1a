<?php
// The one SQLite database of the service: versions with their file lists, the content index and the lock
// records. WAL mode lets readers go on while one writer commits; every write runs in BEGIN IMMEDIATE so two
// writers queue on the busy timeout instead of failing half-way.

declare(strict_types=1);

namespace Duskmere\Service;

use PDO;

final class Database
{
    private const SCHEMA_VERSION = 1;
    private const BUSY_TIMEOUT_MS = 30000;

    private function __construct(private readonly PDO $pdo)
    {
    }

    public static function open(string $file): self
    {
        $pdo = new PDO('sqlite:' . $file, null, null, [
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
            PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
            PDO::ATTR_TIMEOUT => intdiv(self::BUSY_TIMEOUT_MS, 1000),
        ]);
        $pdo->exec('PRAGMA busy_timeout = ' . self::BUSY_TIMEOUT_MS);
        $database = new self($pdo);
        $database->prepareSchema();
        $pdo->exec('PRAGMA foreign_keys = ON');
        // A committed version must survive a power cut together with the content files synced before it.
        $pdo->exec('PRAGMA synchronous = FULL');
        return $database;
    }

    /**
     * Runs $work inside BEGIN IMMEDIATE ... COMMIT and returns its result; any exception rolls back.
     * @template T
     * @param callable(): T $work
     * @return T
     */
    public function write(callable $work): mixed
    {
        $this->pdo->exec('BEGIN IMMEDIATE');
        try {
            $result = $work();
            $this->pdo->exec('COMMIT');
            return $result;
        } catch (\Throwable $e) {
            $this->pdo->exec('ROLLBACK');
            throw $e;
        }
    }

    /** @return list<array<string, mixed>> */
    public function rows(string $sql, array $params = []): array
    {
        return $this->execute($sql, $params)->fetchAll();
    }

    public function row(string $sql, array $params = []): ?array
    {
        $rows = $this->rows($sql, $params);
        return $rows[0] ?? null;
    }

    /** Runs a statement and returns the number of rows it changed. */
    public function run(string $sql, array $params = []): int
    {
        return $this->execute($sql, $params)->rowCount();
    }

    private function execute(string $sql, array $params): \PDOStatement
    {
        $statement = $this->pdo->prepare($sql);
        foreach (array_values($params) as $index => $value) {
            // Bound as text, a number would not equal an INTEGER column without affinity help.
            $statement->bindValue($index + 1, $value, is_int($value) ? PDO::PARAM_INT : PDO::PARAM_STR);
        }
        $statement->execute();
        return $statement;
    }

    public function lastInsertId(): int
    {
        return (int) $this->pdo->lastInsertId();
    }

    /**
     * Switching to WAL needs a moment alone with the file, and SQLite answers "database is locked" at once
     * (without its busy handler) when two first requests reach a new database together: retry until the
     * busy timeout instead of failing the request.
     */
    private function switchToWal(): void
    {
        $deadline = microtime(true) + self::BUSY_TIMEOUT_MS / 1000;
        for (;;) {
            try {
                $this->pdo->exec('PRAGMA journal_mode = WAL');
                return;
            } catch (\PDOException $e) {
                if (microtime(true) >= $deadline || !str_contains(strtolower($e->getMessage()), 'locked')
                    && !str_contains(strtolower($e->getMessage()), 'busy')) {
                    throw $e;
                }
                usleep(random_int(5000, 25000));
            }
        }
    }

    private function prepareSchema(): void
    {
        if ((int) $this->pdo->query('PRAGMA user_version')->fetchColumn() === self::SCHEMA_VERSION) {
            return;
        }
        $this->switchToWal();
        $this->write(function (): void {
            if ((int) $this->pdo->query('PRAGMA user_version')->fetchColumn() === self::SCHEMA_VERSION) {
                return;
            }
            $this->pdo->exec(<<<'SQL'
                CREATE TABLE versions (
                    id INTEGER PRIMARY KEY AUTOINCREMENT,
                    save_name TEXT NOT NULL,
                    version_id TEXT NOT NULL,
                    created_at INTEGER NOT NULL,
                    package_size INTEGER NOT NULL,
                    package_hash TEXT NOT NULL,
                    manifest TEXT NOT NULL,
                    UNIQUE (save_name, version_id)
                );
                CREATE INDEX versions_by_save ON versions (save_name, id);
                CREATE TABLE version_files (
                    version INTEGER NOT NULL REFERENCES versions (id) ON DELETE CASCADE,
                    relative_path TEXT NOT NULL,
                    size INTEGER NOT NULL,
                    sha256 TEXT NOT NULL,
                    PRIMARY KEY (version, relative_path)
                ) WITHOUT ROWID;
                CREATE INDEX version_files_by_content ON version_files (sha256);
                CREATE TABLE contents (
                    sha256 TEXT PRIMARY KEY,
                    size INTEGER NOT NULL
                ) WITHOUT ROWID;
                CREATE TABLE locks (
                    save_name TEXT PRIMARY KEY,
                    owner_machine_id TEXT NOT NULL,
                    owner_machine_name TEXT NOT NULL,
                    session_token TEXT NOT NULL,
                    last_heartbeat INTEGER NOT NULL,
                    expires_at INTEGER NOT NULL,
                    ttl_seconds INTEGER NOT NULL
                ) WITHOUT ROWID;
                SQL);
            $this->pdo->exec('PRAGMA user_version = ' . self::SCHEMA_VERSION);
        });
    }
}
