<?php
// The stored versions of each save (newest is current), their file lists, and the index of held contents.
// Pruning drops the oldest versions beyond the retention count and reports which contents no version uses
// any more, so the caller can delete those files once the transaction is committed.

declare(strict_types=1);

namespace Duskmere\Service;

final class VersionStore
{
    private const VERSION_ID_PATTERN = '/\A[0-9]{14}-[0-9a-f]{8}\z/';

    public function __construct(private readonly Database $db)
    {
    }

    public function current(string $saveName): ?array
    {
        return $this->db->row('SELECT * FROM versions WHERE save_name = ? ORDER BY id DESC LIMIT 1', [$saveName]);
    }

    /** The named version, or the current one when the id is empty. */
    public function find(string $saveName, string $versionId): ?array
    {
        if ($versionId === '') {
            return $this->current($saveName);
        }
        return $this->db->row('SELECT * FROM versions WHERE save_name = ? AND version_id = ?', [$saveName, $versionId]);
    }

    /** @return list<array<string, mixed>> newest first */
    public function newest(string $saveName, int $limit): array
    {
        return $this->db->rows(
            'SELECT id, version_id, created_at, package_size, package_hash FROM versions WHERE save_name = ?'
            . ' ORDER BY id DESC LIMIT ?',
            [$saveName, $limit],
        );
    }

    public function fileOf(int $version, string $relativePath): ?array
    {
        return $this->db->row(
            'SELECT size, sha256 FROM version_files WHERE version = ? AND relative_path = ?',
            [$version, $relativePath],
        );
    }

    public function heldContent(string $sha256): ?array
    {
        return $this->db->row('SELECT sha256, size FROM contents WHERE sha256 = ?', [$sha256]);
    }

    public function recordContent(string $sha256, int $size): void
    {
        $this->db->run('INSERT OR IGNORE INTO contents (sha256, size) VALUES (?, ?)', [$sha256, $size]);
    }

    /**
     * The manifest's own version id when it is free within the save. A repeated id keeps its hash suffix and
     * moves its time part on by one second until it is free; an id not in the usual form is replaced by one
     * made from the service's clock and the overall hash.
     */
    public function uniqueVersionId(string $saveName, string $proposed, string $overallHash, int $now): string
    {
        $time = self::timeOf($proposed);
        if ($time === null) {
            $time = new \DateTimeImmutable('@' . $now);
            $proposed = $time->format('YmdHis') . '-' . substr($overallHash, 0, 8);
        }
        $suffix = substr($proposed, 14);
        while ($this->find($saveName, $proposed) !== null) {
            $time = $time->modify('+1 second');
            $proposed = $time->format('YmdHis') . $suffix;
        }
        return $proposed;
    }

    /**
     * @param list<array{relative_path: string, size: int, sha256: string}> $files
     * @return int the new version's row id
     */
    public function insert(string $saveName, string $versionId, int $createdAt, int $packageSize, string $packageHash,
        string $manifestJson, array $files): int
    {
        $this->db->run(
            'INSERT INTO versions (save_name, version_id, created_at, package_size, package_hash, manifest)'
            . ' VALUES (?, ?, ?, ?, ?, ?)',
            [$saveName, $versionId, $createdAt, $packageSize, $packageHash, $manifestJson],
        );
        $version = $this->db->lastInsertId();
        foreach ($files as $file) {
            $this->db->run(
                'INSERT INTO version_files (version, relative_path, size, sha256) VALUES (?, ?, ?, ?)',
                [$version, $file['relative_path'], $file['size'], $file['sha256']],
            );
        }
        return $version;
    }

    /**
     * Deletes the versions of the save beyond the newest $keep and the index entries of contents that no
     * remaining version references.
     * @return list<string> the SHA-256 of every content that is no longer referenced
     */
    public function prune(string $saveName, int $keep): array
    {
        $old = array_column($this->db->rows(
            'SELECT id FROM versions WHERE save_name = ? ORDER BY id DESC LIMIT -1 OFFSET ?',
            [$saveName, $keep],
        ), 'id');
        if ($old === []) {
            return [];
        }
        $marks = implode(',', array_fill(0, count($old), '?'));
        $candidates = array_column(
            $this->db->rows("SELECT DISTINCT sha256 FROM version_files WHERE version IN ($marks)", $old),
            'sha256',
        );
        $this->db->run("DELETE FROM versions WHERE id IN ($marks)", $old);
        $unused = [];
        foreach ($candidates as $sha256) {
            if ($this->db->row('SELECT 1 FROM version_files WHERE sha256 = ? LIMIT 1', [$sha256]) === null) {
                $this->db->run('DELETE FROM contents WHERE sha256 = ?', [$sha256]);
                $unused[] = $sha256;
            }
        }
        return $unused;
    }

    public static function toBackupInfo(array $version, bool $isCurrent): array
    {
        return [
            'version_id' => $version['version_id'],
            'created_at' => UtcTime::text((int) $version['created_at']),
            'package_size' => (int) $version['package_size'],
            'package_hash' => $version['package_hash'],
            'is_current' => $isCurrent,
        ];
    }

    private static function timeOf(string $versionId): ?\DateTimeImmutable
    {
        if (!preg_match(self::VERSION_ID_PATTERN, $versionId)) {
            return null;
        }
        $time = \DateTimeImmutable::createFromFormat('!YmdHis', substr($versionId, 0, 14), new \DateTimeZone('UTC'));
        // createFromFormat rolls 20240231 over into March; only a real date keeps its own digits.
        return $time !== false && $time->format('YmdHis') === substr($versionId, 0, 14) ? $time : null;
    }
}
