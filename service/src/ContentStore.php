<?php
// File contents, stored once each under their SHA-256 in the data folder. Every file is written under a
// temporary name, synced, and renamed into place, so a stored content file is always complete.

declare(strict_types=1);

namespace Duskmere\Service;

final class ContentStore
{
    // Staged files older than this belong to requests that died; they are swept on the next upload.
    private const STALE_TEMP_SECONDS = 86400;

    public function __construct(private readonly string $dataDir)
    {
    }

    public function pathFor(string $sha256): string
    {
        return $this->dataDir . '/contents/' . substr($sha256, 0, 2) . '/' . $sha256;
    }

    public function has(string $sha256): bool
    {
        return is_file($this->pathFor($sha256));
    }

    /** A fresh temporary file on the same file system as the contents, so placing it is a rename. */
    public function newTempFile(): string
    {
        $folder = $this->dataDir . '/tmp';
        self::ensureFolder($folder);
        return tempnam($folder, 'part-');
    }

    /** Moves a complete, synced temporary file to its content address. */
    public function place(string $tempFile, string $sha256): void
    {
        $target = $this->pathFor($sha256);
        self::ensureFolder(dirname($target));
        rename($tempFile, $target);
    }

    public function remove(string $sha256): void
    {
        $path = $this->pathFor($sha256);
        if (is_file($path)) {
            unlink($path);
        }
    }

    public function sweepStaleTempFiles(int $now): void
    {
        $folder = $this->dataDir . '/tmp';
        if (!is_dir($folder)) {
            return;
        }
        foreach (scandir($folder) as $name) {
            // Another upload may be sweeping or finishing the same file right now.
            $changed = str_starts_with($name, 'part-') ? @filemtime("$folder/$name") : false;
            if ($changed !== false && $now - $changed > self::STALE_TEMP_SECONDS) {
                @unlink("$folder/$name");
            }
        }
    }

    public static function sync(string $file): void
    {
        $handle = fopen($file, 'r+b');
        try {
            fsync($handle);
        } finally {
            fclose($handle);
        }
    }

    public static function ensureFolder(string $folder): void
    {
        if (!is_dir($folder)) {
            // Another request may create it at the same moment.
            @mkdir($folder, 0700, true);
            if (!is_dir($folder)) {
                throw new \RuntimeException("Cannot create folder $folder");
            }
        }
    }
}
