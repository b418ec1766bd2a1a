<?php
// One lock record per save name, saying which machine and launcher run may write the save. Grants and
// heartbeats run inside one immediate transaction, so two machines racing for a free lock are served one after
// the other and only the first gets it.

declare(strict_types=1);

namespace Duskmere\Service;

final class LockStore
{
    // A lock shorter than three of the client's shortest heartbeat intervals (5 s) would lapse between beats.
    public const MIN_TTL_SECONDS = 15;
    public const MAX_TTL_SECONDS = 86400;

    public function __construct(private readonly Database $db)
    {
    }

    public function current(string $saveName): ?array
    {
        return $this->db->row('SELECT * FROM locks WHERE save_name = ?', [$saveName]);
    }

    public static function isHeldBy(?array $lock, Caller $caller): bool
    {
        return $lock !== null
            && $lock['owner_machine_id'] === $caller->machineId
            && $lock['session_token'] === $caller->sessionToken;
    }

    public static function isExpired(array $lock, int $now): bool
    {
        return $now >= (int) $lock['expires_at'];
    }

    public static function clampTtl(int $ttl): int
    {
        return max(self::MIN_TTL_SECONDS, min(self::MAX_TTL_SECONDS, $ttl));
    }

    /** Grants the lock when it is free, expired, or already the caller's; else 409 naming the holder. */
    public function acquire(string $saveName, Caller $caller, int $ttl, int $now): array
    {
        return $this->db->write(function () use ($saveName, $caller, $ttl, $now): array {
            $lock = $this->current($saveName);
            if ($lock !== null && !self::isHeldBy($lock, $caller) && !self::isExpired($lock, $now)) {
                throw self::heldByOther($lock);
            }
            $this->db->run(
                'INSERT INTO locks (save_name, owner_machine_id, owner_machine_name, session_token, last_heartbeat,'
                . ' expires_at, ttl_seconds) VALUES (?, ?, ?, ?, ?, ?, ?)'
                . ' ON CONFLICT (save_name) DO UPDATE SET owner_machine_id = excluded.owner_machine_id,'
                . ' owner_machine_name = excluded.owner_machine_name, session_token = excluded.session_token,'
                . ' last_heartbeat = excluded.last_heartbeat, expires_at = excluded.expires_at,'
                . ' ttl_seconds = excluded.ttl_seconds',
                [$saveName, $caller->machineId, $caller->machineName, $caller->sessionToken, $now, $now + $ttl, $ttl],
            );
            return $this->current($saveName);
        });
    }

    /**
     * Extends the caller's own lock. A holder whose lock lapsed but was not taken over may still extend it;
     * once another caller holds the record, the heartbeat is refused.
     */
    public function heartbeat(string $saveName, Caller $caller, int $ttl, int $now): array
    {
        return $this->db->write(function () use ($saveName, $caller, $ttl, $now): array {
            $lock = $this->current($saveName);
            if ($lock === null) {
                throw new HttpError(409, 'No lock is held on this save; acquire it again.');
            }
            if (!self::isHeldBy($lock, $caller)) {
                throw self::heldByOther($lock, 'The lock was taken over');
            }
            $this->db->run(
                'UPDATE locks SET owner_machine_name = ?, last_heartbeat = ?, expires_at = ?, ttl_seconds = ?'
                . ' WHERE save_name = ?',
                [$caller->machineName, $now, $now + $ttl, $ttl, $saveName],
            );
            return $this->current($saveName);
        });
    }

    /** Deletes the record when the caller holds it; anyone else's release changes nothing. */
    public function release(string $saveName, Caller $caller): bool
    {
        return $this->db->run(
            'DELETE FROM locks WHERE save_name = ? AND owner_machine_id = ? AND session_token = ?',
            [$saveName, $caller->machineId, $caller->sessionToken],
        ) > 0;
    }

    /** The record as the client reads it, or null when there is none. */
    public static function toWire(?array $lock, int $now): ?array
    {
        if ($lock === null) {
            return null;
        }
        return [
            'exists' => true,
            'owner_machine_id' => $lock['owner_machine_id'],
            'owner_machine_name' => $lock['owner_machine_name'],
            'session_token' => $lock['session_token'],
            'last_heartbeat_utc' => UtcTime::text((int) $lock['last_heartbeat']),
            'expires_at_utc' => UtcTime::text((int) $lock['expires_at']),
            'ttl_seconds' => (int) $lock['ttl_seconds'],
            'expired' => self::isExpired($lock, $now),
        ];
    }

    public static function heldByOther(array $lock, string $prefix = 'The save is locked'): HttpError
    {
        $name = $lock['owner_machine_name'] !== '' ? $lock['owner_machine_name'] : $lock['owner_machine_id'];
        return new HttpError(409, "$prefix: held by $name until " . UtcTime::text((int) $lock['expires_at']) . '.');
    }
}
