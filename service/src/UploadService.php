<?php
// The "upload" action: receives the form, checks the manifest and every part against it, and commits the new
// version. The commit places new contents, records the version and prunes old ones in one transaction, under a
// file lock that every content placement and deletion takes, so a prune never deletes a file that a concurrent
// upload is about to reference. A failure at any point stores nothing and leaves the previous version current.

declare(strict_types=1);

namespace Duskmere\Service;

final class UploadService
{
    public function __construct(
        private readonly Settings $settings,
        private readonly Database $db,
        private readonly RequestGuard $guard,
        private readonly int $now,
    ) {
    }

    /** @return array the BackupInfo of the new current version */
    public function handle(string $contentType): array
    {
        ignore_user_abort(true);
        set_time_limit(0);
        $contents = new ContentStore($this->settings->dataDir);
        $contents->sweepStaleTempFiles($this->now);
        $locks = new LockStore($this->db);
        $caller = $this->guard->caller();
        $receiver = new UploadReceiver($contents);
        $manifest = null;
        try {
            $form = $receiver->receive($contentType, function (string $text) use (&$manifest, $caller, $locks): array {
                $this->guard->checkPayload($text);
                $saveName = Manifest::saveNameOf($text);
                $this->guard->checkSaveNameHeader($saveName);
                $this->guard->checkSignature('upload');
                RequestGuard::checkSaveName($saveName);
                $caller->requireIdentity();
                self::requireLock($locks->current($saveName), $caller, $this->now);
                $manifest = Manifest::parse($text);
                $wanted = [];
                foreach ($manifest->files as $file) {
                    if ($file['upload_field'] !== '') {
                        $wanted[$file['upload_field']] = true;
                    }
                }
                return $wanted;
            });
            $staged = $this->checkParts($manifest, $form['parts'], $receiver);
            $packageSize = 0;
            foreach ($form['parts'] as $part) {
                $packageSize += $part->size;
            }
            return $this->commit($manifest, $staged, $caller, $packageSize, $contents, $locks);
        } catch (HttpError $refusal) {
            $receiver->drain();
            throw $refusal;
        } finally {
            $receiver->discard();
        }
    }

    public static function requireLock(?array $lock, Caller $caller, int $now): void
    {
        if ($lock === null) {
            throw new HttpError(409, 'Upload refused: acquire the lock on this save first.');
        }
        if (!LockStore::isHeldBy($lock, $caller)) {
            throw LockStore::heldByOther($lock, 'Upload refused, the save is locked');
        }
        if (LockStore::isExpired($lock, $now)) {
            throw new HttpError(409, 'Upload refused: the lock of this session has expired; acquire it again.');
        }
    }

    /**
     * Every entry that names a part must match that part's bytes.
     * @param array<string, ReceivedPart> $parts
     * @return array<string, ReceivedPart> the parts by content hash
     */
    private function checkParts(Manifest $manifest, array $parts, UploadReceiver $receiver): array
    {
        $staged = [];
        foreach ($manifest->files as $file) {
            $field = $file['upload_field'];
            if ($field === '') {
                continue;
            }
            $path = JsonText::encode($file['relative_path']);
            $part = $parts[$field] ?? null;
            if ($part === null) {
                $hint = $receiver->missingPartHint();
                throw new HttpError($hint === '' ? 400 : 413, "The form has no part \"$field\" for $path.$hint");
            }
            if ($part->size !== $file['size']) {
                throw new HttpError(400, "The part for $path has {$part->size} bytes, the manifest says {$file['size']}.");
            }
            if (!hash_equals($file['sha256'], $part->sha256)) {
                throw new HttpError(400, "The part for $path does not match its sha256 in the manifest.");
            }
            $staged[$part->sha256] = $part;
        }
        return $staged;
    }

    /** @param array<string, ReceivedPart> $staged */
    private function commit(Manifest $manifest, array $staged, Caller $caller, int $packageSize,
        ContentStore $contents, LockStore $locks): array
    {
        $versions = new VersionStore($this->db);
        $saveName = $manifest->saveName();
        ContentStore::ensureFolder($this->settings->dataDir);
        $commitLock = fopen($this->settings->dataDir . '/commit.lock', 'c');
        flock($commitLock, LOCK_EX);
        $placed = [];
        // A large upload takes a while: judge the lock and stamp the version at the moment of the commit.
        $now = time();
        try {
            try {
                [$versionId, $unused] = $this->db->write(function () use ($manifest, $staged, $caller, $packageSize,
                    $contents, $locks, $versions, $saveName, $now, &$placed): array {
                    // The lock may have been taken over while the files were arriving.
                    self::requireLock($locks->current($saveName), $caller, $now);
                    foreach ($manifest->files as $file) {
                        if ($file['upload_field'] !== '') {
                            continue;
                        }
                        $held = $versions->heldContent($file['sha256']);
                        if ($held === null || (int) $held['size'] !== $file['size'] || !$contents->has($file['sha256'])) {
                            throw new HttpError(409, 'The service does not hold the content of '
                                . JsonText::encode($file['relative_path']) . '; upload that file with the others.');
                        }
                    }
                    foreach ($staged as $sha256 => $part) {
                        if ($versions->heldContent($sha256) === null || !$contents->has($sha256)) {
                            $contents->place($part->path, $sha256);
                            $placed[] = $sha256;
                        }
                        $versions->recordContent($sha256, $part->size);
                    }
                    $versionId = $versions->uniqueVersionId(
                        $saveName, $manifest->versionId(), $manifest->overallPackageHash(), $now);
                    $versions->insert($saveName, $versionId, $now, $packageSize, $manifest->overallPackageHash(),
                        JsonText::encode($manifest->storedForm($versionId)), $manifest->files);
                    return [$versionId, $versions->prune($saveName, $this->settings->keepVersions)];
                });
            } catch (\Throwable $failure) {
                // Files placed for a transaction that rolled back would be referenced by nothing.
                foreach ($placed as $sha256) {
                    if ($versions->heldContent($sha256) === null) {
                        $contents->remove($sha256);
                    }
                }
                throw $failure;
            }
            foreach ($unused as $sha256) {
                $contents->remove($sha256);
            }
        } finally {
            flock($commitLock, LOCK_UN);
            fclose($commitLock);
        }
        return VersionStore::toBackupInfo([
            'version_id' => $versionId,
            'created_at' => $now,
            'package_size' => $packageSize,
            'package_hash' => $manifest->overallPackageHash(),
        ], true);
    }
}
