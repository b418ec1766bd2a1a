<?php
// The save API endpoint: checks every request in a fixed order (known action, API key, timestamp, payload
// hash, save name header, signature, save name) and answers the eight actions. Refusals are plain text with
// their HTTP status; everything else is compact JSON, except "download", which answers with the file's bytes.

declare(strict_types=1);

namespace Duskmere\Service;

final class SaveApi
{
    private const ACTIONS = [
        'status', 'lock_acquire', 'lock_heartbeat', 'lock_release',
        'get_latest_manifest', 'list_backups', 'upload', 'download',
    ];
    private const MAX_BODY_BYTES = 1024 * 1024;
    private const MAX_LISTED_VERSIONS = 100;
    private const DEFAULT_LISTED_VERSIONS = 10;

    private Settings $settings;
    private Database $db;
    private int $now;

    private function __construct(private readonly string $serviceDir)
    {
        $this->now = time();
    }

    public static function handleCurrentRequest(string $serviceDir): void
    {
        try {
            (new self($serviceDir))->handle();
        } catch (HttpError $refusal) {
            $headers = $refusal->status === 405 ? ['Allow: POST'] : [];
            Reply::text($refusal->status, $refusal->getMessage(), $headers);
        } catch (\Throwable $fault) {
            error_log('savegame.php: ' . $fault);
            if (!headers_sent()) {
                Reply::text(500, 'Internal server error; the service log has the details.');
            }
        }
    }

    private function handle(): void
    {
        $action = $_GET['action'] ?? '';
        if (!is_string($action) || !in_array($action, self::ACTIONS, true)) {
            throw new HttpError(400, 'Unknown action.');
        }
        if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
            throw new HttpError(405, 'Actions must be sent with POST.');
        }
        $publicDirs = [$this->serviceDir . '/public'];
        if (is_string($_SERVER['DOCUMENT_ROOT'] ?? null) && $_SERVER['DOCUMENT_ROOT'] !== '') {
            $publicDirs[] = $_SERVER['DOCUMENT_ROOT'];
        }
        $this->settings = $settings = Settings::fromEnvironment($this->serviceDir, $publicDirs);
        $guard = new RequestGuard($settings, $_SERVER, $this->now);
        $guard->checkCredentials();
        ContentStore::ensureFolder($settings->dataDir);
        $this->db = Database::open($settings->dataDir . '/savegame.sqlite');

        if ($action === 'upload') {
            $upload = new UploadService($settings, $this->db, $guard, $this->now);
            Reply::json(['backup' => $upload->handle((string) ($_SERVER['CONTENT_TYPE'] ?? ''))]);
            return;
        }

        $body = (string) file_get_contents('php://input', false, null, 0, self::MAX_BODY_BYTES + 1);
        if (strlen($body) > self::MAX_BODY_BYTES) {
            throw new HttpError(413, 'The request body is larger than 1 MiB.');
        }
        $guard->checkPayload($body);
        $request = JsonText::decodeObject($body, 'The request body');
        $saveName = $request['save_name'] ?? '';
        if (!is_string($saveName)) {
            throw new HttpError(400, 'save_name is not a string.');
        }
        $guard->checkSaveNameHeader($saveName);
        $guard->checkSignature($action);
        RequestGuard::checkSaveName($saveName);

        $caller = $guard->caller();
        match ($action) {
            'status' => Reply::json($this->status($saveName)),
            'lock_acquire', 'lock_heartbeat' => Reply::json($this->lock($action, $saveName, $caller, $request)),
            'lock_release' => Reply::json($this->release($saveName, $caller)),
            'get_latest_manifest' => Reply::json($this->manifest($saveName, $request)),
            'list_backups' => Reply::json(['backups' => $this->backups(
                $saveName, self::intMember($request, 'limit', self::DEFAULT_LISTED_VERSIONS))]),
            'download' => $this->download($saveName, $request),
        };
    }

    private function status(string $saveName): array
    {
        $versions = new VersionStore($this->db);
        $current = $versions->current($saveName);
        return [
            'server_time_utc' => UtcTime::text($this->now),
            'has_remote_save' => $current !== null,
            'lock' => LockStore::toWire((new LockStore($this->db))->current($saveName), $this->now),
            'latest_manifest' => $current === null ? null : json_decode($current['manifest'], true, 64, JSON_THROW_ON_ERROR),
            'backups' => $this->backups($saveName, self::MAX_LISTED_VERSIONS),
        ];
    }

    private function lock(string $action, string $saveName, Caller $caller, array $request): array
    {
        $caller->requireIdentity();
        $ttl = self::intMember($request, 'ttl_seconds', null);
        $locks = new LockStore($this->db);
        $lock = $action === 'lock_acquire'
            ? $locks->acquire($saveName, $caller, LockStore::clampTtl($ttl), $this->now)
            : $locks->heartbeat($saveName, $caller, LockStore::clampTtl($ttl), $this->now);
        return ['lock' => LockStore::toWire($lock, $this->now)];
    }

    private function release(string $saveName, Caller $caller): array
    {
        $caller->requireIdentity();
        $locks = new LockStore($this->db);
        $released = $locks->release($saveName, $caller);
        return ['released' => $released, 'lock' => LockStore::toWire($locks->current($saveName), $this->now)];
    }

    private function manifest(string $saveName, array $request): array
    {
        $version = $this->requireVersion($saveName, self::textMember($request, 'version_id'));
        return ['manifest' => json_decode($version['manifest'], true, 64, JSON_THROW_ON_ERROR)];
    }

    private function backups(string $saveName, int $limit): array
    {
        $versions = new VersionStore($this->db);
        $current = $versions->current($saveName);
        $rows = $versions->newest($saveName, max(0, min($limit, self::MAX_LISTED_VERSIONS)));
        return array_map(
            static fn (array $row): array => VersionStore::toBackupInfo($row, $row['id'] === $current['id']),
            $rows,
        );
    }

    private function download(string $saveName, array $request): void
    {
        $relativePath = $request['relative_path'] ?? null;
        if (!is_string($relativePath) || $relativePath === '') {
            throw new HttpError(400, 'relative_path is missing or not a string.');
        }
        $versionId = self::textMember($request, 'version_id');
        $version = $this->requireVersion($saveName, $versionId);
        $versions = new VersionStore($this->db);
        $file = $versions->fileOf((int) $version['id'], $relativePath);
        if ($file === null) {
            throw new HttpError(404, 'The version ' . $version['version_id'] . ' has no file '
                . JsonText::encode($relativePath) . '.');
        }
        $handle = @fopen((new ContentStore($this->settings->dataDir))->pathFor($file['sha256']), 'rb');
        if ($handle === false) {
            // A concurrent upload may have pruned the version between the lookup and the open.
            if ($versions->find($saveName, $version['version_id']) === null) {
                throw new HttpError(404, 'The version ' . $version['version_id'] . ' is no longer held.');
            }
            throw new \RuntimeException('Stored content ' . $file['sha256'] . ' is missing from the data folder.');
        }
        // A large file to a slow client may take longer than a web server's default script time limit.
        set_time_limit(0);
        try {
            Reply::file($handle, (int) $file['size']);
        } finally {
            fclose($handle);
        }
    }

    private function requireVersion(string $saveName, string $versionId): array
    {
        $version = (new VersionStore($this->db))->find($saveName, $versionId);
        if ($version === null) {
            throw new HttpError(404, $versionId === ''
                ? 'There is no saved version of this save yet.'
                : 'The version ' . JsonText::encode($versionId) . ' of this save is not held.');
        }
        return $version;
    }

    private static function textMember(array $request, string $name): string
    {
        $value = $request[$name] ?? '';
        if (!is_string($value)) {
            throw new HttpError(400, "$name is not a string.");
        }
        return $value;
    }

    private static function intMember(array $request, string $name, ?int $default): int
    {
        $value = $request[$name] ?? $default;
        if (!is_int($value)) {
            throw new HttpError(400, "$name must be a whole number.");
        }
        return $value;
    }
}
