<?php
// A save manifest as uploaded: every file of the save with its relative path, size and SHA-256, and the
// overall hash over that list. Validation happens before anything is stored, and the stored form is rebuilt
// from the known members only (no upload_field), so what other machines download is clean.

declare(strict_types=1);

namespace Duskmere\Service;

final class Manifest
{
    private const TEXT_MEMBERS = [
        'app_version', 'created_at', 'latest_write_time_utc', 'machine_id', 'machine_name',
        'overall_package_hash', 'package_sha256', 'save_name', 'session_token', 'version_id',
    ];
    private const SHA256_PATTERN = '/\A[0-9a-f]{64}\z/';

    /**
     * @param array<string, string> $text the top-level text members
     * @param list<array{relative_path: string, size: int, sha256: string, last_write_time_utc: string,
     *     upload_field: string}> $files
     */
    private function __construct(public readonly array $text, public readonly array $files)
    {
    }

    /** Just enough reading to compare the save name with the signed header before anything else is checked. */
    public static function saveNameOf(string $json): string
    {
        $saveName = JsonText::decodeObject($json, 'The manifest')['save_name'] ?? '';
        if (!is_string($saveName)) {
            throw new HttpError(400, 'The manifest\'s save_name is not a string.');
        }
        return $saveName;
    }

    public static function parse(string $json): self
    {
        $root = JsonText::decodeObject($json, 'The manifest');
        $text = [];
        foreach (self::TEXT_MEMBERS as $member) {
            $value = $root[$member] ?? '';
            if (!is_string($value)) {
                throw new HttpError(400, "The manifest member \"$member\" is not a string.");
            }
            $text[$member] = $value;
        }
        if (!isset($root['files']) || !is_array($root['files']) || !array_is_list($root['files'])) {
            throw new HttpError(400, 'The manifest has no "files" array.');
        }
        $files = [];
        $seen = [];
        foreach ($root['files'] as $index => $entry) {
            $files[] = $file = self::parseEntry($entry, $index);
            if (isset($seen[$file['relative_path']])) {
                throw new HttpError(400, "The manifest lists \"{$file['relative_path']}\" twice.");
            }
            $seen[$file['relative_path']] = true;
        }
        if (!preg_match(self::SHA256_PATTERN, $text['overall_package_hash'])) {
            throw new HttpError(400, 'The manifest\'s overall_package_hash is not 64 lower-case hex digits.');
        }
        if (!hash_equals(self::overallHash($files), $text['overall_package_hash'])) {
            throw new HttpError(400, 'The manifest\'s overall_package_hash does not match its file list.');
        }
        return new self($text, $files);
    }

    /** SHA-256 over "path|size|sha256\n" per entry, in list order. */
    public static function overallHash(array $files): string
    {
        $context = hash_init('sha256');
        foreach ($files as $file) {
            hash_update($context, $file['relative_path'] . '|' . $file['size'] . '|' . $file['sha256'] . "\n");
        }
        return hash_final($context);
    }

    /** Why a relative path is unsafe to write on a client, or null when it is fine. */
    public static function pathProblem(string $path): ?string
    {
        if ($path === '') {
            return 'is empty';
        }
        if (str_contains($path, '\\')) {
            return 'contains a backslash';
        }
        if (preg_match('/[\x00-\x1F\x7F]/', $path)) {
            return 'contains a control character';
        }
        if (str_starts_with($path, '/')) {
            return 'is absolute';
        }
        if (preg_match('/\A[A-Za-z]:/', $path)) {
            return 'starts with a drive';
        }
        foreach (explode('/', $path) as $component) {
            if ($component === '' || $component === '.' || $component === '..') {
                return 'has an empty, "." or ".." component';
            }
        }
        return null;
    }

    public function saveName(): string
    {
        return $this->text['save_name'];
    }

    public function overallPackageHash(): string
    {
        return $this->text['overall_package_hash'];
    }

    public function versionId(): string
    {
        return $this->text['version_id'];
    }

    /** The manifest as stored and served: known members only, no upload_field, the given version id. */
    public function storedForm(string $versionId): array
    {
        $stored = $this->text;
        $stored['version_id'] = $versionId;
        $stored['files'] = array_map(static fn (array $file): array => [
            'last_write_time_utc' => $file['last_write_time_utc'],
            'relative_path' => $file['relative_path'],
            'sha256' => $file['sha256'],
            'size' => $file['size'],
        ], $this->files);
        return $stored;
    }

    private static function parseEntry(mixed $entry, int $index): array
    {
        if (!is_array($entry) || ($entry !== [] && array_is_list($entry))) {
            throw new HttpError(400, "Manifest file entry $index is not an object.");
        }
        $path = $entry['relative_path'] ?? null;
        if (!is_string($path)) {
            throw new HttpError(400, "Manifest file entry $index has no relative_path.");
        }
        $problem = self::pathProblem($path);
        if ($problem !== null) {
            throw new HttpError(400, 'Unsafe relative_path ' . JsonText::encode($path) . ": it $problem.");
        }
        $size = $entry['size'] ?? null;
        if (!is_int($size) || $size < 0) {
            throw new HttpError(400, "The size of \"$path\" is not a whole number of bytes.");
        }
        $sha256 = $entry['sha256'] ?? null;
        if (!is_string($sha256) || !preg_match(self::SHA256_PATTERN, $sha256)) {
            throw new HttpError(400, "The sha256 of \"$path\" is not 64 lower-case hex digits.");
        }
        $written = $entry['last_write_time_utc'] ?? '';
        $field = $entry['upload_field'] ?? '';
        if (!is_string($written) || !is_string($field)) {
            throw new HttpError(400, "The last_write_time_utc or upload_field of \"$path\" is not a string.");
        }
        return [
            'relative_path' => $path,
            'size' => $size,
            'sha256' => $sha256,
            'last_write_time_utc' => $written,
            'upload_field' => $field,
        ];
    }
}
